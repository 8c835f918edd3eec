// How QEMU takes the boot image into guest memory without keeping a copy of it.
//
// QEMU's multiboot loader (-kernel) copies the whole image it loads into a buffer of its own and
// keeps it for as long as it runs (the firmware's option ROM copies it into guest memory from
// there, and again at every reset), on top of its mapping of the file. QEMU's generic loader
// (-device loader) loads an ELF file's segments straight from its mapping of the file at the
// machine's reset and keeps nothing else. So the image goes to QEMU in two parts: the generic
// loader takes the image file itself, its segment cut short of its last page; the multiboot
// loader takes a stub file of that last page alone, with the image's entry and multiboot
// header. Guest memory ends up as it did with the whole image under -kernel: the multiboot
// loader's own data (command lines, boot loader name) follows the last page as before, and the
// entry is the same stub.
//
// Once QEMU has answered its monitor, its reset is over and the image is in guest memory: the
// image file's pages are given back (a hole punched over the whole file), which empties QEMU's
// mapping of it as well. Only a machine reset would read the file again, and under -no-reboot a
// reset ends QEMU instead.
#pragma once

#include <string>

namespace QvQemu
{

// Splits a finished boot image (BootImageFile::Finish's file): rewrites its segment to end before
// its last page, and returns the stub file for -kernel, or -1 with the reason.
int QemuLoadSplit(int image, std::string *why);

// Gives back the image file's pages once QEMU has loaded it.
void QemuLoadRelease(int image);

} // namespace QvQemu
