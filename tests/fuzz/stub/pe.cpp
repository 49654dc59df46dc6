// PE header checks and section lookups on fuzzer bytes, seen as a loaded image and as a file, and
// the kernel start's header checks and .compat walk. Every span a lookup reports is read in full,
// so a span outside the bytes is caught by ASan.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fake-firmware.h"
#include "pe.h"
#include "tovan.h"
#include "util.h"

static volatile uint8_t sink;

static void touch(const uint8_t *p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; i++)
        x ^= p[i];
    sink = x;
}

static void touch_memory(const std::vector<uint8_t> &img, const SectionSpan *v, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (v[i].memory_size > 0)
            touch(img.data() + v[i].memory_offset, v[i].memory_size);
}

static fake::Firmware &firmware() {
    static fake::Firmware *fw = [] {
        auto *f = new fake::Firmware();
        // The kernel start is followed up to LoadImage, which refuses.
        f->on_load_image = [](fake::LoadImageCall &, EFI_HANDLE *) { return EFI_LOAD_ERROR; };
        return f;
    }();
    return *fw;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The .dtbauto choice reads the system table: bind the firmware before any lookup.
    fake::Firmware &fw = firmware();
    fw.bind(ST, BS, RT);
    // An exact-size copy, so that the sanitizer sees the image's end.
    std::vector<uint8_t> img(data, data + size);
    size_t base = (size_t)img.data();

    size_t n = 0;
    const pe_section_header *table = pe_section_table_from_base(img.data(), img.size(), &n);
    if (table) {
        touch((const uint8_t *)table, n * sizeof(pe_section_header));
        for (uint32_t profile : { UINT32_MAX, 0u, 1u, 7u }) {
            SectionSpan v[SECTION_MAX] = {};
            if (profile != UINT32_MAX)
                (void)pe_locate_profile_sections(table, n, UINT32_MAX, base, img.size(), v);
            (void)pe_locate_profile_sections(table, n, profile, base, img.size(), v);
            touch_memory(img, v, SECTION_MAX);
        }
    }

    SectionSpan v[SECTION_MAX] = {};
    if (pe_memory_locate_sections(img.data(), img.size(), section_names, v) == EFI_SUCCESS)
        touch_memory(img, v, SECTION_MAX);

    SectionSpan f[SECTION_MAX] = {};
    if (pe_file_locate_sections(img.data(), img.size(), true, section_names, f) == EFI_SUCCESS)
        for (const SectionSpan &s : f)
            if (s.memory_size > 0)
                touch(img.data() + s.file_offset, s.file_size);

    struct iovec kernel = { img.data(), img.size() }, initrd = {};
    (void)tovan_exec(fw.image, u"x", &kernel, &initrd);
    fw.con_out.reset_record();
    fw.load_image_calls.clear();
    return 0;
}
