/* The compiled-in JSON documents. Each is followed by 64 zero bytes: the
   JSON parser reads up to 64 bytes past the end of its input. */
  .section .rodata
  .balign 64
  .global ferrovane_catalog_begin
  .global ferrovane_catalog_end
ferrovane_catalog_begin:
  .incbin CATALOG_JSON
ferrovane_catalog_end:
  .zero 64

  .balign 64
  .global ferrovane_manifest_begin
  .global ferrovane_manifest_end
ferrovane_manifest_begin:
  .incbin MANIFEST_JSON
ferrovane_manifest_end:
  .zero 64

  .section .note.GNU-stack,"",@progbits
