// Images made of many section headers and one large section-name table, generated rather than
// committed (the worst ones are megabytes): the hostile shape names every section at offset 0 of
// a table whose only NUL is its last byte, so that a check of each name that searched the table
// for its end would cost sections times table bytes; the benign shape of the same size and
// section count gives each section a short name of its own. Both parse; neither has symbols.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QvFuzz
{

enum class NamesShape
{
    Hostile,  // every section named at 0; one NUL, the table's last byte
    Benign,   // ".s00001" and so on, each section at its own name
    Unending, // as Hostile, with the last byte not a NUL either: no name ends inside the table
};

// Layout: the ELF header, the names table at 52, then the section table (40-byte headers, 4-byte
// aligned). Section 0 is the null section, section 1 the names table (e_shstrndx), the rest are
// PROGBITS without SHF_ALLOC and without bytes, so that nothing of them is loaded.
inline std::vector<uint8_t> SectionNamesImage(uint16_t sections, uint32_t namesBytes, NamesShape shape)
{
    const uint32_t namesOffset = 52;
    const uint32_t tableOffset = (namesOffset + namesBytes + 3) & ~3u;
    std::vector<uint8_t> bytes(tableOffset + 40u * sections, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };

    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof(ident));
    put16(16, 2); // ET_EXEC
    put16(18, 3); // EM_386
    put32(20, 1);
    put32(32, tableOffset);
    put16(40, 52);
    put16(46, 40);
    put16(48, sections);
    put16(50, 1);

    uint8_t *names = bytes.data() + namesOffset;
    const uint32_t slot = 8; // ".s" and five digits and the NUL
    if (shape == NamesShape::Benign)
        for (uint32_t at = 0; at + slot <= namesBytes; at += slot)
        {
            std::string name = std::to_string(100000 + (at / slot) % 100000);
            name[0] = 's';
            name = "." + name;
            std::memcpy(names + at, name.c_str(), slot);
        }
    else
        std::memset(names, 'A', namesBytes);
    if (namesBytes != 0)
        names[namesBytes - 1] = shape == NamesShape::Unending ? 'A' : 0;

    const uint32_t benignNames = namesBytes / slot;
    for (uint32_t i = 1; i < sections; i++)
    {
        size_t header = tableOffset + 40u * i;
        uint32_t name = shape == NamesShape::Benign && benignNames != 0 ? ((i - 1) % benignNames) * slot : 0;
        put32(header + 0, name);
        put32(header + 4, i == 1 ? 3u : 1u); // SHT_STRTAB, SHT_PROGBITS
        if (i == 1)
        {
            put32(header + 16, namesOffset);
            put32(header + 20, namesBytes);
        }
    }
    return bytes;
}

} // namespace QvFuzz
