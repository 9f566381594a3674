/* How kestrelbox-pack links a launcher: the payload's texts (the read-only
   data of payload.o and its parts payload.1.o, ..., named so
   or by a path ending so) go after everything
   else, reached only through the 64-bit pointers of the payload's tables,
   so that the launcher's own code and data stay within the reach of the
   default code model however large the payload. Augments the linker's
   default script. */
SECTIONS
{
  .lrodata.kestrelbox :
  {
    payload.o(.rodata .rodata.* .lrodata .lrodata.*)
    payload.*.o(.rodata .rodata.* .lrodata .lrodata.*)
    */payload.o(.rodata .rodata.* .lrodata .lrodata.*)
    */payload.*.o(.rodata .rodata.* .lrodata .lrodata.*)
  }
}
INSERT AFTER .bss;
