#!/bin/sh
# Rebuilds kernel.elf from kernel.c and link.ld with the real i386 toolchain, and writes
# kernel.expected: what readelf says the file holds (section and symbol counts, the value of each
# boot symbol, the eight bytes of "qv_InitialHardwareState"), for the tests to compare with what
# the library reads. Needs Debian's gcc-i686-linux-gnu.
set -eu
cd "$(dirname "$0")"

CC=${CC:-i686-linux-gnu-gcc}
READELF=${READELF:-i686-linux-gnu-readelf}

"$CC" -ffreestanding -fno-pic -nostdlib -static -no-pie -T link.ld \
    -Os -fno-asynchronous-unwind-tables -Wl,--build-id=none -Wl,-n -Wl,--no-warn-rwx-segments \
    -o kernel.elf kernel.c

# "Symbol table '.symtab' contains N entries:" and "There are N section headers, ..."
sections=$("$READELF" -hW kernel.elf | awk -F: '/Number of section headers/ { gsub(/ /, "", $2); print $2 }')
symbols=$("$READELF" -sW kernel.elf | awk '/^Symbol table .\.symtab. contains/ { print $5 }')

# Columns of readelf -sW: Num: Value Size Type Bind Vis Ndx Name.
field() { # symbol, column
    "$READELF" -sW kernel.elf | awk -v name="$1" -v col="$2" '$8 == name { print $col; exit }'
}
# Columns of readelf -SW after "[Nr]" is split off: Name Type Addr Off Size ...
section_field() { # index, column (3 = Addr, 4 = Off)
    "$READELF" -SW kernel.elf | sed -n 's/^ *\[ *\([0-9]*\)\] *//p' | awk -v i="$1" -v col="$2" 'NR == i + 1 { print $col }'
}

{
    echo "# Written by regenerate.sh from readelf's view of kernel.elf; do not edit."
    echo "sections $sections"
    echo "symbols $symbols"
    for name in _stext _end init_thread_union qv_EntryPoint initial_page_table idt_table gdt_page \
        qv_InitialHardwareState __init_begin __init_end; do
        value=$(field "$name" 2)
        [ -n "$value" ] || { echo "regenerate.sh: $name missing" >&2; exit 1; }
        echo "symbol $name $value"
    done

    # The file bytes of the state: sh_offset + (st_value - sh_addr) of its section.
    size=$(field qv_InitialHardwareState 3)
    index=$(field qv_InitialHardwareState 7)
    [ "$size" = 8 ] || { echo "regenerate.sh: qv_InitialHardwareState has size $size" >&2; exit 1; }
    value=$(field qv_InitialHardwareState 2)
    addr=$(section_field "$index" 3)
    off=$(section_field "$index" 4)
    offset=$(( 0x$off + 0x$value - 0x$addr ))
    echo "bootstrap $(od -An -tx1 -j "$offset" -N 8 kernel.elf | tr -s ' ' | sed 's/^ //')"
} > kernel.expected
