// Apple firmware quirks.
#include "apple.h"

#include "boot-string.h"
#include "memory-map.h"
#include "efi.h"
#include "platform-state.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"

const char apple_set_os_models[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

void setup_apple_properties(boot_param_page *page) {
    APPLE_PROPERTIES_PROTOCOL *properties = nullptr;
    if (efi_locate_protocol(apple_properties_guid, (void **)&properties) != EFI_SUCCESS || !properties)
        return;
    if (apple_properties_version(properties) != APPLE_PROPERTIES_VERSION) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    // The size query's status says nothing more than the size it reports.
    (void)apple_properties_get_all(properties, nullptr, &size);
    if (!size)
        return;
    // Each try allocates the size the firmware asked for last; one that keeps answering
    // EFI_BUFFER_TOO_SMALL gets no more than a few.
    for (uint32_t tries = 0; tries < APPLE_PROPERTIES_TRIES; tries++) {
        pool_ptr<extra_data_node> node;
        if (efi_allocate_pool(EfiLoaderData, (uint64_t)size + sizeof(extra_data_node), node.out_void()) != EFI_SUCCESS) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        const EFI_STATUS status = apple_properties_get_all(properties, node->data, &size);
        if (status == EFI_BUFFER_TOO_SMALL)
            continue;
        // A failed get_all may have left the data unwritten: such a node is not handed on.
        if (status != EFI_SUCCESS)
            return;
        node->type = EXTRA_DATA_APPLE_PROPERTIES;
        node->len = size;
        const extra_data_link link = extra_data_append(page, node.get());
        if (link != extra_data_link::LINKED) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Extra-data list %s: device properties not passed on\n",
                           extra_data_refusal(link));
            return;
        }
        // Linked into the page's list, the node goes to the kernel proper.
        (void)node.release();
        return;
    }
    stub_log_print(STUB_LEVEL_ERROR "ERROR: Device properties still too large after %u tries, skipping them\n",
                   APPLE_PROPERTIES_TRIES);
}

void apple_set_os() {
    const SMBIOS_RECORD_HEADER *record = smbios_find_record(1);
    if (!record)
        return;
    const char *product = smbios_record_string(record, (const uint8_t *)record + 5);
    if (!product)
        return;
    bool listed = false;
    for (const auto &model : apple_set_os_models)
        listed = listed || string_compare(product, model) == 0;
    if (!listed)
        return;
    APPLE_SET_OS_PROTOCOL *set_os = nullptr;
    if (efi_locate_protocol(apple_set_os_guid, (void **)&set_os) != EFI_SUCCESS || !set_os)
        return;
    const uint64_t version = apple_set_os_protocol_version(set_os);
    if (version > 1 && apple_set_os_vendor(set_os, "Apple Inc.") != EFI_SUCCESS)
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version != 0 && apple_set_os_version(set_os, "Mac OS X 10.9") != EFI_SUCCESS)
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}
