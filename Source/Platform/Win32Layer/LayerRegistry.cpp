// The native registry of the Linux Win32 layer: ZwOpenKey, ZwQueryValueKey and ZwClose over an
// in-memory registry that tests fill (Win32Sim::RegistryCreateKey and RegistrySetValue). Keys and
// value names compare without regard to ASCII case; the value record is laid out as Windows lays
// out KEY_VALUE_FULL_INFORMATION.

#include "LayerInternal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace Layer;

namespace
{
// Serves key opens and value queries from a two-level map in the shared State: lower-case key path
// first, then lower-case value name. Opening resolves a path and keeps it in a KeyObject behind a
// handle; a query looks that path up again, so it sees later changes and fails once the key is
// gone. Failures come back as the NTSTATUS result, not through the last error. The lock is held in
// short sections and dropped before the handle helpers are called.
std::u16string FromCounted(const UNICODE_STRING *text)
{
    if (text == nullptr || text->Buffer == nullptr)
        return std::u16string();
    return std::u16string(text->Buffer, text->Length / 2);
}
} // namespace

extern "C" NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes)
{
    if (ObjectAttributes != nullptr)
    {
        const UNICODE_STRING *name = ObjectAttributes->ObjectName;
        Win32Sim::KeyOpenCall call = {DesiredAccess,
                                      ObjectAttributes->Attributes,
                                      static_cast<uint16_t>(name != nullptr ? name->Length : 0u),
                                      static_cast<uint16_t>(name != nullptr ? name->MaximumLength : 0u),
                                      ObjectAttributes->SecurityDescriptor != nullptr,
                                      ObjectAttributes->SecurityQualityOfService != nullptr};
        // Recorded before Inject, so an open that is made to fail, or that is refused by the
        // checks below, still appears in keyOpens.
        State &s = S();
        std::lock_guard<std::mutex> guard(s.lock);
        s.keyOpens.push_back(call);
    }
    uint32_t code;
    if (Inject(__func__, &code))
        return static_cast<NTSTATUS>(code);
    if (KeyHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    std::u16string path = FromCounted(ObjectAttributes->ObjectName);
    if (ObjectAttributes->RootDirectory != nullptr)
    {
        auto root = FindAs<KeyObject>(ObjectAttributes->RootDirectory, Kind::Key);
        if (!root)
            return STATUS_INVALID_HANDLE;
        // A root of \a with the name B gives \a\B, which the Lower call below turns into \a\b, the
        // form the map is keyed by.
        path = root->path + u"\\" + path;
    }
    else if (path.empty() || path[0] != u'\\')
    {
        return STATUS_OBJECT_PATH_SYNTAX_BAD; // a relative name needs a root, as on Windows and Wine
    }
    path = Lower(path);
    State &s = S();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.registry.find(path) == s.registry.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto key = std::make_shared<KeyObject>();
    key->path = path;
    *KeyHandle = AddHandle(std::move(key));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return static_cast<NTSTATUS>(code);
    auto key = FindAs<KeyObject>(KeyHandle, Kind::Key);
    if (!key)
        return STATUS_INVALID_HANDLE;
    if (KeyValueInformationClass != KeyValueFullInformation || ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER; // only the full record is simulated
    std::u16string name = Lower(FromCounted(ValueName));
    State &s = S();
    RegistryValue value;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto k = s.registry.find(key->path);
        if (k == s.registry.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        auto v = k->second.find(name);
        if (v == k->second.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Copied so that the record can be built after the lock is dropped, even if another thread
        // replaces or clears the value meanwhile.
        value = v->second;
    }
    const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    ULONG nameBytes = static_cast<ULONG>(value.name.size() * 2);
    // The data follows the name, aligned as ULONG data must be.
    ULONG dataOffset = (fixed + nameBytes + 3u) & ~3u;
    ULONG dataLength = static_cast<ULONG>(value.data.size());
    // With a fixed part of 20 bytes and a three-letter name, nameBytes is 6, dataOffset is 29
    // rounded down to 28, and 4 bytes of data make this 32.
    ULONG needed = dataOffset + dataLength;
    *ResultLength = needed;
    // The needed size has been reported by now, so a caller may ask with a Length of 0, allocate
    // that many bytes and ask again.
    if (Length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    auto *record = static_cast<uint8_t *>(KeyValueInformation);
    KEY_VALUE_FULL_INFORMATION head = {};
    head.TitleIndex = 0;
    head.Type = value.type;
    head.DataOffset = dataOffset;
    head.DataLength = dataLength;
    head.NameLength = nameBytes;
    std::memcpy(record, &head, fixed);
    if (Length < needed)
    {
        // Windows fills the fixed part and as much of the name as fits.
        std::memcpy(record + fixed, value.name.data(), std::min<ULONG>(nameBytes, Length - fixed));
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(record + fixed, value.name.data(), nameBytes);
    std::memset(record + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
    if (dataLength != 0)
        std::memcpy(record + dataOffset, value.data.data(), dataLength);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return static_cast<NTSTATUS>(code);
    if (!FindHandle(Handle))
        return STATUS_INVALID_HANDLE;
    // Close without counting a second call.
    State &s = S();
    // Declared outside the locked block so that the reference is dropped after the lock is
    // released; destroying a file object takes that lock itself.
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == s.handles.end())
            return STATUS_INVALID_HANDLE;
        object = std::move(it->second);
        s.handles.erase(it);
    }
    return STATUS_SUCCESS;
}

// ---- Control: the registry's contents ---------------------------------------------------------

namespace Win32Sim
{

void RegistryCreateKey(const std::u16string &path)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    std::u16string lower = Lower(path);
    // Enters each parent as well as the key. For \a\b the prefixes are \a at i = 2 and \a\b at i =
    // 4; starting at 1 keeps the leading backslash from producing an empty key. Existing keys keep
    // their values.
    for (size_t i = 1; i <= lower.size(); ++i)
        if (i == lower.size() || lower[i] == u'\\')
            s.registry[lower.substr(0, i)];
}

void RegistrySetValue(const std::u16string &keyPath, const std::u16string &name, uint32_t type,
                      const std::vector<uint8_t> &data)
{
    // Has to finish before the lock is taken below, since it takes the same non-recursive mutex.
    RegistryCreateKey(keyPath);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.registry[Lower(keyPath)][Lower(name)] = RegistryValue{name, type, data};
}

void RegistryClear()
{
    // Key handles stay open; a query through one then reports that the name is not found.
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.registry.clear();
}

} // namespace Win32Sim
