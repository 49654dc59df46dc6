// Where the data lives that the boot-protocol path writes before the image copies itself. The
// copy takes the code and the initialised data only, and the continuation clears the copy's
// zero-initialised data: whatever the code before the copy (the entries, sev_setup,
// paging_mode_configure, the first #VC handlers) writes must be initialised data to survive.
// tovan-check holds the image to this: it finds every zero-initialised place that code writes.
#pragma once

// State the copy reads on: initialised data, in one place of its own (tovan.ld gathers the
// section between _precopy_data_start and _precopy_data_end).
#define PRECOPY_STATE __attribute__((section(".data.precopy")))
// Zero-initialised data that the code before the copy uses for its own ends only (scratch
// buffers, the early exception table): the copy starts afresh with it zeroed.
#define PRECOPY_SCRATCH __attribute__((section(".bss.precopy_scratch")))
