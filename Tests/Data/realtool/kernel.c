/* The boot symbols that the VM monitor resolves, where a 32-bit Linux kernel keeps them: code in
 * .text and .init.text, tables and the initial hardware state in .data, the page table in .bss. */

typedef unsigned int u32;
typedef unsigned long long u64;

union thread_union
{
    u32 stack[64];
};

union thread_union init_thread_union __attribute__((aligned(16))) = {{0x57AC0001u}};
u64 idt_table[4] = {0x00008E0000100000ull, 1, 2, 3};
struct
{
    u64 gdt[4];
} gdt_page __attribute__((aligned(16))) = {{0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0}};
/* Eight bytes of every kind: low, zero, high, sign bit, and the boundaries between them. */
unsigned char qv_InitialHardwareState[8] = {0x51, 0x56, 0x00, 0xFF, 0x80, 0x7F, 0x01, 0xA5};
u32 initial_page_table[64] __attribute__((aligned(64)));

__attribute__((section(".init.text"))) void qv_InitTables(void)
{
    initial_page_table[0] = (u32)&init_thread_union | 0x3u;
}

void qv_EntryPoint(void);

/* The first code of the image, as a kernel's startup_32 is. */
__attribute__((section(".text.head"))) void startup_32(void)
{
    qv_EntryPoint();
}

void qv_EntryPoint(void)
{
    qv_InitTables();
    for (;;)
        __asm__ volatile("hlt");
}
