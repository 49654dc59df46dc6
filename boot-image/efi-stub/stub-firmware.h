// The firmware the EFI stub runs on, and the one layer through which the stub reaches it.
//
// Every firmware call of the EFI stub goes through an accessor below, and no other file of the
// stub reads a firmware table. Each accessor tests firmware_is_64bit: set, it calls the service
// directly in the UEFI x86-64 convention; clear, it calls it through call_32bit_service, reading
// the tables in their IA-32 layouts (pointers, handles and native words of 4 bytes, 64-bit types
// of 8). The rules every 32-bit call follows:
//   - the 32-bit status is widened (bit 31 moves to bit 63), see status_from_32;
//   - a value argument of a 64-bit type (physical address, length, attribute mask) takes two
//     slots, low half first;
//   - an output of native width is read back through a 32-bit variable and zero-extended;
//   - a pointer read from a firmware structure is 4 bytes, zero-extended.
//
// Protocol pointers (EFI_FILE_PROTOCOL * and the like) are the firmware's own addresses; on
// 32-bit firmware they point at IA-32 layouts, so only accessors look behind them.
//
// Adding an accessor: name the member's IA-32 offset with IA32_MEMBER (or a constant checked
// against it), then
//     if (firmware_is_64bit) return p->Member(p, a, b);
//     return status_from_32(ia32_call(p, OFFSET, p, a, lo32(address), hi32(address)));
//
// From the first ExitBootServices call on, the boot-services accessors (but GetMemoryMap and
// ExitBootServices, the two the firmware still allows) refuse without calling the firmware:
// EFI_UNSUPPORTED, and nothing printed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// Kept by the entry flow before anything else.
extern EFI_SYSTEM_TABLE *efi_system_table;
// 1 in the image file; the 32-bit entries clear it.
extern "C" uint8_t firmware_is_64bit;

// Set by efi_exit_boot_services before its first call reaches the firmware: from then on no
// memory may be given back and no other boot service be called.
extern bool exit_boot_services_called;
// Set when ExitBootServices succeeded.
extern bool boot_services_exited;

// The mixed-mode thunk: calls the 32-bit firmware function at `function` with eight 32-bit stack
// slots (the low halves of a1..a8) and returns its 32-bit result. On the host it calls
// stub_host_call_32bit (null: returns EFI_UNSUPPORTED in its 32-bit form).
extern "C" uint32_t call_32bit_service(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                       uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
#if KELVARN_HOST
extern uint32_t (*stub_host_call_32bit)(uint64_t function, const uint64_t args[8]);
#endif

// ---------------------------------------------------------------- the 32-bit rules
// The 64-bit status of a 32-bit one: bit 31 moves to bit 63.
constexpr EFI_STATUS status_from_32(uint32_t s) {
    return (EFI_STATUS)(s & 0x7fffffffu) | ((EFI_STATUS)(s >> 31) << 63);
}
// The 32-bit status handed to the firmware's Exit: the low half OR the high half.
constexpr uint32_t status_to_32(EFI_STATUS s) { return (uint32_t)s | (uint32_t)(s >> 32); }
constexpr uint32_t lo32(uint64_t v) { return (uint32_t)v; }
constexpr uint32_t hi32(uint64_t v) { return (uint32_t)(v >> 32); }

// IA-32 offset of a member of a firmware table whose first `fixed` bytes keep their size on both
// widths (a table header, a u64 revision) and whose later members are all pointers.
constexpr uint32_t ia32_offset(size_t offset_64, size_t fixed) { return (uint32_t)(fixed + (offset_64 - fixed) / 2); }
#define IA32_MEMBER(type, member, fixed) ia32_offset(offsetof(type, member), fixed)

// IA-32 layouts: the system table and the offsets the accessors use.
namespace ia32 {
inline constexpr uint32_t SYSTEM_TABLE_FIRMWARE_VENDOR = 0x18;
inline constexpr uint32_t SYSTEM_TABLE_CON_OUT = 0x2c;
inline constexpr uint32_t SYSTEM_TABLE_RUNTIME_SERVICES = 0x38;
inline constexpr uint32_t SYSTEM_TABLE_BOOT_SERVICES = 0x3c;
inline constexpr uint32_t SYSTEM_TABLE_TABLE_COUNT = 0x40;
inline constexpr uint32_t SYSTEM_TABLE_CONFIGURATION_TABLE = 0x44;
inline constexpr uint32_t CONFIGURATION_ENTRY_SIZE = 20;   // GUID, then a 4-byte table pointer
inline constexpr uint32_t LOADED_IMAGE_DEVICE_HANDLE = 0x0c;
inline constexpr uint32_t LOADED_IMAGE_LOAD_OPTIONS_SIZE = 0x18;
inline constexpr uint32_t LOADED_IMAGE_LOAD_OPTIONS = 0x1c;
inline constexpr uint32_t TABLE_HEADER = sizeof(EFI_TABLE_HEADER);
static_assert(IA32_MEMBER(EFI_BOOT_SERVICES, LocateProtocol, TABLE_HEADER) == 0xac);
static_assert(IA32_MEMBER(EFI_RUNTIME_SERVICES, GetVariable, TABLE_HEADER) == 0x30);
static_assert(IA32_MEMBER(EFI_SYSTEM_TABLE, FirmwareVendor, TABLE_HEADER) == SYSTEM_TABLE_FIRMWARE_VENDOR);
static_assert(IA32_MEMBER(EFI_SYSTEM_TABLE, BootServices, TABLE_HEADER) == SYSTEM_TABLE_BOOT_SERVICES);
} // namespace ia32

// The u32 at `offset` of an IA-32 firmware structure.
static inline uint32_t ia32_read_u32(const void *table, uint32_t offset) {
    uint32_t v;
    __builtin_memcpy(&v, (const uint8_t *)table + offset, sizeof v);
    return v;
}
// A 4-byte pointer of an IA-32 firmware structure, zero-extended.
static inline void *ia32_read_pointer(const void *table, uint32_t offset) {
    return (void *)(uintptr_t)ia32_read_u32(table, offset);
}

// One thunk slot: a pointer's address, an integer's value (a null pointer constant is 0).
template <typename T> constexpr uint64_t ia32_slot(T value) { return (uint64_t)value; }
template <typename T> constexpr uint64_t ia32_slot(T *value) { return (uint64_t)(uintptr_t)value; }
constexpr uint64_t ia32_slot(decltype(nullptr)) { return 0; }
// Calls the function whose 32-bit address lies at `offset` of the IA-32 table at `table`, with
// up to eight one-slot arguments (split 64-bit values first with lo32/hi32).
template <typename... Args> uint32_t ia32_call(const void *table, uint32_t offset, Args... args) {
    static_assert(sizeof...(Args) <= 8, "the thunk carries eight slots");
    const uint64_t s[8] = {ia32_slot(args)...};
    return call_32bit_service(ia32_read_u32(table, offset), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// ---------------------------------------------------------------- system table
// The signature of a firmware table's header (the same on both widths).
uint64_t table_signature(const void *table);
uint32_t system_table_revision();
const CHAR16 *firmware_vendor();   // may be null
uint64_t config_table_count();
// The i-th configuration table entry (i < config_table_count()).
void config_table_entry(uint64_t i, EFI_GUID *guid, void **table);

// ---------------------------------------------------------------- boot services
[[nodiscard]] EFI_STATUS efi_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages,
                                            EFI_PHYSICAL_ADDRESS *address);
[[nodiscard]] EFI_STATUS efi_free_pages(EFI_PHYSICAL_ADDRESS address, uint64_t pages);
[[nodiscard]] EFI_STATUS efi_get_memory_map(UINTN *map_size, void *descriptors, UINTN *map_key,
                                            UINTN *descriptor_size, uint32_t *descriptor_version);
[[nodiscard]] EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **block);
[[nodiscard]] EFI_STATUS efi_free_pool(void *block);
[[nodiscard]] EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, const EFI_GUID &protocol, void **interface);
[[nodiscard]] EFI_STATUS efi_locate_protocol(const EFI_GUID &protocol, void **interface);
[[nodiscard]] EFI_STATUS efi_locate_device_path(const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                                EFI_HANDLE *device);
[[nodiscard]] EFI_STATUS efi_install_configuration_table(const EFI_GUID &guid, void *table);
// Sets exit_boot_services_called first, boot_services_exited on success.
[[nodiscard]] EFI_STATUS efi_exit_boot_services(EFI_HANDLE image, UINTN map_key);
// Exit(image, status, 0, null); returns only when the firmware does (or refuses the call).
void efi_exit(EFI_HANDLE image, EFI_STATUS status);

// ---------------------------------------------------------------- runtime services
[[nodiscard]] EFI_STATUS efi_get_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes,
                                          UINTN *data_size, void *data);

// ---------------------------------------------------------------- protocols
// The loaded image's fields the stub reads.
EFI_HANDLE loaded_image_device_handle(const EFI_LOADED_IMAGE_PROTOCOL *image);
void loaded_image_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const void **options, uint32_t *size);

// OutputString of the system table's ConOut; nothing without a console.
void con_out_output_string(const CHAR16 *text);

[[nodiscard]] EFI_STATUS memory_attribute_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                uint64_t attributes);
[[nodiscard]] EFI_STATUS memory_attribute_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                  uint64_t attributes);
// Fills BaseAddress, Length, Capabilities, Attributes and GcdMemoryType (the handles differ in
// size between the widths and are left zero).
[[nodiscard]] EFI_STATUS dxe_get_memory_space_descriptor(EFI_DXE_SERVICES *dxe, EFI_PHYSICAL_ADDRESS address,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
[[nodiscard]] EFI_STATUS dxe_set_memory_space_attributes(EFI_DXE_SERVICES *dxe, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                           uint64_t attributes);
[[nodiscard]] EFI_STATUS memory_acceptance_allow(EFI_MEMORY_ACCEPTANCE_PROTOCOL *p);

// A new device path (pool memory of the firmware) for the text, or null.
EFI_DEVICE_PATH_PROTOCOL *text_to_device_path(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *p, const CHAR16 *text);
[[nodiscard]] EFI_STATUS simple_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root);
[[nodiscard]] EFI_STATUS file_open(EFI_FILE_PROTOCOL *dir, EFI_FILE_PROTOCOL **file, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes);
[[nodiscard]] EFI_STATUS file_close(EFI_FILE_PROTOCOL *file);
[[nodiscard]] EFI_STATUS file_read(EFI_FILE_PROTOCOL *file, UINTN *size, void *buffer);
[[nodiscard]] EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *file, const EFI_GUID &type, UINTN *size, void *buffer);
[[nodiscard]] EFI_STATUS load_file2_load(EFI_LOAD_FILE2_PROTOCOL *p, EFI_DEVICE_PATH_PROTOCOL *path, bool boot_policy,
                           UINTN *size, void *buffer);

[[nodiscard]] EFI_STATUS tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                      uint64_t length, EFI_TCG2_EVENT *event);
[[nodiscard]] EFI_STATUS cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *p, uint32_t pcr, uint32_t *mr_index);
[[nodiscard]] EFI_STATUS cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                    uint64_t length, EFI_CC_EVENT *event);

// ---------------------------------------------------------------- platform state
// The protocols of the steps that collect platform state (platform-protocols.h).
struct PCI_IO_PROTOCOL;
struct SMBIOS_PROTOCOL;
struct SMBIOS_RECORD_HEADER;
struct APPLE_PROPERTIES_PROTOCOL;
struct APPLE_SET_OS_PROTOCOL;

[[nodiscard]] EFI_STATUS efi_set_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t attributes, UINTN data_size,
                            const void *data);
// LocateHandleBuffer(ByProtocol): the firmware's pool buffer, read with handle_buffer_entry and
// freed with efi_free_pool.
[[nodiscard]] EFI_STATUS efi_locate_handle_buffer(const EFI_GUID &protocol, UINTN *count, EFI_HANDLE **handles);
EFI_HANDLE handle_buffer_entry(const EFI_HANDLE *handles, UINTN i);
[[nodiscard]] EFI_STATUS efi_disconnect_controller(EFI_HANDLE controller);
[[nodiscard]] EFI_STATUS efi_stall(uint64_t microseconds);
// A timer event without a notification function.
[[nodiscard]] EFI_STATUS efi_create_timer_event(EFI_EVENT *event);
[[nodiscard]] EFI_STATUS efi_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns);
// Waits for one of two events.
[[nodiscard]] EFI_STATUS efi_wait_for_two_events(EFI_EVENT first, EFI_EVENT second, UINTN *index);
[[nodiscard]] EFI_STATUS efi_close_event(EFI_EVENT event);

// The console input of the system table: null without one.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in();
EFI_EVENT con_in_wait_for_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p);
[[nodiscard]] EFI_STATUS con_in_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p, EFI_INPUT_KEY *key);

[[nodiscard]] EFI_STATUS rng_get_rng(EFI_RNG_PROTOCOL *p, const EFI_GUID *algorithm, UINTN length, void *buffer);

// Configuration-space access of PCI I/O (width: 0 u8, 1 u16, 2 u32, 3 u64).
[[nodiscard]] EFI_STATUS pci_io_config_read(PCI_IO_PROTOCOL *p, uint32_t width, uint32_t offset, UINTN count, void *buffer);
[[nodiscard]] EFI_STATUS pci_io_config_write(PCI_IO_PROTOCOL *p, uint32_t width, uint32_t offset, UINTN count, void *buffer);
[[nodiscard]] EFI_STATUS pci_io_get_location(PCI_IO_PROTOCOL *p, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
void pci_io_rom(const PCI_IO_PROTOCOL *p, uint64_t *size, const void **image);

[[nodiscard]] EFI_STATUS smbios_get_next(SMBIOS_PROTOCOL *p, uint16_t *handle, uint8_t *type, SMBIOS_RECORD_HEADER **record);

// The graphics output's mode record; false when the output has none.
struct gop_mode_state {
    uint32_t max_mode;
    uint32_t mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;   // may be null
    uint64_t framebuffer_base;
};
bool gop_current_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, gop_mode_state *state);
// Mode information in the firmware's pool (freed with efi_free_pool).
[[nodiscard]] EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
[[nodiscard]] EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t mode);

[[nodiscard]] EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *p, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                              EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated);
[[nodiscard]] EFI_STATUS cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *p, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                            EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated);

uint64_t apple_properties_version(const APPLE_PROPERTIES_PROTOCOL *p);
[[nodiscard]] EFI_STATUS apple_properties_get_all(APPLE_PROPERTIES_PROTOCOL *p, void *buffer, uint32_t *size);
uint64_t apple_set_os_protocol_version(const APPLE_SET_OS_PROTOCOL *p);
[[nodiscard]] EFI_STATUS apple_set_os_version(APPLE_SET_OS_PROTOCOL *p, const char *version);
[[nodiscard]] EFI_STATUS apple_set_os_vendor(APPLE_SET_OS_PROTOCOL *p, const char *vendor);
