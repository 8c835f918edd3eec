/* The layout of a 32-bit guest kernel in miniature: text from the kernel's virtual base, the
 * init code between __init_begin and __init_end, data, zero-filled data, and _end behind it. */
ENTRY(qv_EntryPoint)

SECTIONS
{
    . = 0xC1000000;
    .text : {
        _stext = .;
        *(.text.head)
        *(.text .text.*)
    }
    .init.text ALIGN(16) : {
        __init_begin = .;
        *(.init.text)
        __init_end = .;
    }
    .data ALIGN(16) : {
        *(.data .data.*)
    }
    .bss ALIGN(16) (NOLOAD) : {
        *(.bss .bss.* COMMON)
    }
    _end = .;

    /DISCARD/ : {
        *(.note.* .eh_frame .eh_frame_hdr .comment)
    }
}
