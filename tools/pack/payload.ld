/* How kestrelbox-pack links a launcher: the payload's texts, the read-only
   data of payload.o and of its parts payload.1.o, ... (by those names or by
   paths ending in them), go after everything else. They are reached only
   through the 64-bit pointers of the payload's tables, so the launcher's
   own code and data stay within reach of each other in the default code
   model however large the payload. Augments the linker's default script.
   Every name is a pattern ([.] for "."): a plain name would be taken for
   one more input file to load. */
SECTIONS
{
  /* On a page of its own, so that it is a read-only segment of its own. */
  .lrodata.kestrelbox ALIGN(CONSTANT(MAXPAGESIZE)) + (. & (CONSTANT(MAXPAGESIZE) - 1)) :
  {
    payload[.]o(.rodata .rodata.* .lrodata .lrodata.*)
    payload.*.o(.rodata .rodata.* .lrodata .lrodata.*)
    */payload[.]o(.rodata .rodata.* .lrodata .lrodata.*)
    */payload.*.o(.rodata .rodata.* .lrodata .lrodata.*)
  }
}
INSERT AFTER .bss;
