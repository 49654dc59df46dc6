// The load options the probe was started with.
#include "probe.h"

void report_load_options(const ProbeContext *ctx) {
    const EFI_LOADED_IMAGE_PROTOCOL *li = ctx->loaded_image;
    if (!li)
        return;

    report_kv_u64("load_options.size", li->LoadOptionsSize);
    report_kv_u64("load_options.present", li->LoadOptions != nullptr);
    if (li->LoadOptions)
        report_kv_hex("load_options.hex", li->LoadOptions, li->LoadOptionsSize);
}
