// Firmware interfaces the EFI stub reads platform state through: PCI I/O, SMBIOS, the Apple
// firmware protocols, the console-out device marker and the TPM event-log tables. 64-bit layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// Declares the identifiers and binary layouts through which the stub calls into firmware it was
// not built with. A GUID finds a protocol or table, and the matching struct is then laid over the
// pointer the firmware returns, so member order and size are the contract. Members typed as plain
// void pointers only hold their slot, and the static assertions stop the build if a member that is
// used moves.
inline constexpr EFI_GUID tpm_event_log_table_guid =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
inline constexpr EFI_GUID memory_overwrite_request_guid =
    EFI_GUID_INIT(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29);
inline constexpr EFI_GUID apple_properties_guid =
    EFI_GUID_INIT(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
inline constexpr EFI_GUID apple_set_os_guid =
    EFI_GUID_INIT(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);
inline constexpr EFI_GUID console_out_device_guid =
    EFI_GUID_INIT(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// ---------------------------------------------------------------- PCI I/O
enum PCI_IO_WIDTH : uint32_t { PciIoWidthUint8, PciIoWidthUint16, PciIoWidthUint32, PciIoWidthUint64 };

// Declared ahead because the function types below take a pointer to the struct that contains them.
struct PCI_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *PCI_IO_ACCESS)(PCI_IO_PROTOCOL *This, PCI_IO_WIDTH Width, uint64_t Offset, UINTN Count,
                                          void *Buffer);
// Count is in units of Width, not bytes: PciIoWidthUint16 with a count of 1 moves two bytes, so
// the buffer must be sized to match.
typedef EFI_STATUS(EFIAPI *PCI_IO_CONFIG_ACCESS)(PCI_IO_PROTOCOL *This, PCI_IO_WIDTH Width, uint32_t Offset,
                                                 UINTN Count, void *Buffer);
struct PCI_IO_PROTOCOL {
    void *PollMem;
    void *PollIo;
    // Mem and Io share this shape and take four pointer slots together; with the two poll slots
    // before them, Pci starts at 6 * 8 = 0x30.
    struct {
        void *Read, *Write;
    } Mem, Io;
    struct {
        PCI_IO_CONFIG_ACCESS Read, Write;
    } Pci;
    void *CopyMem, *Map, *Unmap, *AllocateBuffer, *FreeBuffer, *Flush;
    EFI_STATUS(EFIAPI *GetLocation)(PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                    UINTN *Function);
    void *Attributes, *GetBarAttributes, *SetBarAttributes;
    // These last two members are data, not functions: they describe the ROM image the firmware
    // holds, and rom_node treats a zero size or null image as no ROM.
    uint64_t RomSize;
    void *RomImage;
};
static_assert(offsetof(PCI_IO_PROTOCOL, Pci) == 0x30);
// Pci ends at 0x40 and six pointers follow, 0x40 + 0x30 = 0x70. The assertions hold only with
// 8-byte pointers.
static_assert(offsetof(PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(PCI_IO_PROTOCOL, RomImage) == 0x98);

// ---------------------------------------------------------------- SMBIOS
struct SMBIOS_RECORD_HEADER {
    uint8_t Type;
    // Covers the formatted part including this header; the record's strings follow it and are not
    // counted.
    uint8_t Length;
    uint16_t Handle;
};
struct SMBIOS_PROTOCOL {
    void *Add, *UpdateString, *Remove;
    EFI_STATUS(EFIAPI *GetNext)(SMBIOS_PROTOCOL *This, uint16_t *Handle, uint8_t *Type, SMBIOS_RECORD_HEADER **Record,
                                EFI_HANDLE *ProducerHandle);
    uint8_t MajorVersion;
    uint8_t MinorVersion;
};
static_assert(offsetof(SMBIOS_PROTOCOL, GetNext) == 0x18);
// Passed as the starting handle, it makes GetNext return the first record.
inline constexpr uint16_t SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// ---------------------------------------------------------------- Apple firmware
struct APPLE_PROPERTIES_PROTOCOL {
    UINTN version;
    void *get, *set, *del;
    EFI_STATUS(EFIAPI *get_all)(APPLE_PROPERTIES_PROTOCOL *This, void *Buffer, uint32_t *Size);
};
// The version takes 8 bytes and the three unused slots 24, which gives 0x20.
static_assert(offsetof(APPLE_PROPERTIES_PROTOCOL, get_all) == 0x20);
inline constexpr UINTN APPLE_PROPERTIES_VERSION = 0x10000;

struct APPLE_SET_OS_PROTOCOL {
    uint64_t version;
    // Unlike the other protocol calls here, the two setters take no This pointer, just the string.
    EFI_STATUS(EFIAPI *set_os_version)(const char *Version);
    EFI_STATUS(EFIAPI *set_os_vendor)(const char *Vendor);
};
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, set_os_vendor) == 0x10);
