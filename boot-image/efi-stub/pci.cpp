// PCI option ROMs for the kernel proper and PCI bus-master quiescing.
#include "pci.h"

#include "boot-string.h"
#include "memory-map.h"
#include "efi.h"
#include "pool-ptr.h"
#include "stub-console.h"
#include "stub-firmware.h"

// Walks the firmware's PCI I/O handles for two separate jobs. One copies each usable option ROM
// into a pool node and links it into the boot page's list, skipping a device whose data cannot be
// read. The other cuts down DMA, first by disconnecting drivers and then by clearing the
// bus-master bit of bridges. Each job fetches its own handle buffer, and both rely on boot
// services, so they have to run before the exit.
static constexpr uint32_t PCI_VENDOR_ID = 0x00, PCI_DEVICE_ID = 0x02, PCI_COMMAND = 0x04, PCI_CLASS = 0x0a;
static constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
static constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300, PCI_CLASS_BRIDGE_PCI = 0x0604;
static constexpr uint64_t ROM_NODE_HEADER = sizeof(extra_data_node) + sizeof(pci_rom_record);

[[nodiscard]] static EFI_STATUS pci_handles(UINTN *count, pool_ptr<EFI_HANDLE> &handles) {
    return efi_locate_handle_buffer(EFI_PCI_IO_PROTOCOL_GUID, count, handles.out());
}

static PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
    PCI_IO_PROTOCOL *pci = nullptr;
    if (efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, (void **)&pci) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

[[nodiscard]] static EFI_STATUS config_read16(PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
    return pci_io_config_read(pci, PciIoWidthUint16, offset, 1, value);
}

// The node of one device, or null (messages printed here).
static pool_ptr<extra_data_node> rom_node(PCI_IO_PROTOCOL *pci) {
    uint64_t rom_size = 0;
    const void *rom_image = nullptr;
    pci_io_rom(pci, &rom_size, &rom_image);
    // The upper bound also keeps the sums below from overflowing and lets the node length fit its
    // 32-bit field.
    if (!rom_image || !rom_size || rom_size > PCI_ROM_SIZE_MAX)
        return {};
    pool_ptr<extra_data_node> node;
    if (efi_allocate_pool(EfiLoaderData, rom_size + ROM_NODE_HEADER, node.out_void()) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return {};
    }
    // Only the headers need clearing: the rest of the block is filled by the ROM copy, and a node
    // that misses that copy is not returned.
    mem_fill(node.get(), 0, ROM_NODE_HEADER);
    node->type = EXTRA_DATA_PCI_ROM;
    // The length counts what follows the node header, so it includes the ROM record but not
    // sizeof(extra_data_node).
    node->len = (uint32_t)(rom_size + sizeof(pci_rom_record));
    pci_rom_record *rom = (pci_rom_record *)node->data;
    rom->rom_size = rom_size;

    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (config_read16(pci, PCI_VENDOR_ID, &rom->vendor_id) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to read rom->vendor\n");
    } else if (config_read16(pci, PCI_DEVICE_ID, &rom->device_id) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to read rom->devid\n");
    } else if (pci_io_get_location(pci, &segment, &bus, &device, &function) == EFI_SUCCESS) {
        rom->segment = segment;
        rom->bus = bus;
        rom->device = device;
        rom->function = function;
        mem_copy(rom->rom, rom_image, rom_size);
        return node;
    }
    // Reached when a config read or the location lookup failed; the half-filled node is freed by
    // its owner as it goes out of scope.
    return {};
}

void setup_pci_option_roms(boot_param_page *page) {
    UINTN count;
    pool_ptr<EFI_HANDLE> handles;
    if (pci_handles(&count, handles) != EFI_SUCCESS)
        return;
    for (UINTN i = 0; i < count; i++) {
        PCI_IO_PROTOCOL *pci = pci_io_of(handle_buffer_entry(handles.get(), i));
        if (!pci)
            continue;
        pool_ptr<extra_data_node> node = rom_node(pci);
        if (!node)
            continue;
        const extra_data_link link = extra_data_append(page, node.get());
        if (link != extra_data_link::LINKED) {
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Extra-data list %s: PCI option ROMs not passed on\n",
                           extra_data_refusal(link));
            return;
        }
        // Linked into the page's list, the node goes to the kernel proper.
        (void)node.release();
    }
}

// leave_boot_services calls this before it reads the final memory map. Disconnecting drivers can
// free or allocate memory, which would make a map key read earlier stale.
void quiesce_pci_dma() {
    UINTN count;
    pool_ptr<EFI_HANDLE> handles;
    if (pci_handles(&count, handles) != EFI_SUCCESS) {
        stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    for (UINTN i = 0; i < count; i++) {
        const EFI_HANDLE handle = handle_buffer_entry(handles.get(), i);
        PCI_IO_PROTOCOL *pci = pci_io_of(handle);
        UINTN segment, bus, device, function;
        uint16_t class_word;
        // The location is checked before the class, so a device on bus 0 is skipped without a
        // config read. The 16-bit read at 0x0a holds the subclass in its low byte and the base
        // class in its high byte: 0x0300 is base class 3, subclass 0.
        if (!pci || pci_io_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
            config_read16(pci, PCI_CLASS, &class_word) != EFI_SUCCESS || class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        // A driver that stays connected is what the bus-master pass below is for.
        (void)efi_disconnect_controller(handle);
    }
    for (UINTN i = 0; i < count; i++) {
        // The protocol is looked up again instead of kept from the first pass, because a
        // disconnect may have changed what the handle carries.
        PCI_IO_PROTOCOL *pci = pci_io_of(handle_buffer_entry(handles.get(), i));
        uint16_t class_word, command;
        // A bridge with this bit clear stops forwarding memory requests from the devices behind
        // it, so one write covers a whole bus. Bridges that have it clear already are left alone.
        if (!pci || config_read16(pci, PCI_CLASS, &class_word) != EFI_SUCCESS || class_word != PCI_CLASS_BRIDGE_PCI ||
            config_read16(pci, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        // Just bit 2 is dropped: a command of 0x0007 becomes 0x0003, so I/O and memory decoding go
        // on working.
        command &= (uint16_t)~PCI_COMMAND_BUS_MASTER;
        if (pci_io_config_write(pci, PciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS)
            stub_log_print(STUB_LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
}
