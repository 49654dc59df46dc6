// UEFI definitions of our own, written from the published UEFI layouts.
// Shared by kelvarn-stub, tovan's EFI entry, the probe program and the host tests.
// Only the C headers that the compiler itself supplies are used (stdint, stddef, stdarg).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// The firmware takes its first four integer or pointer arguments in rcx, rdx, r8 and r9, while a
// System V compiler would pass rdi, rsi, rdx and rcx. A firmware function pointer or callback
// declared without this attribute still compiles, but the two sides read each other's arguments
// from the wrong registers.
#define EFIAPI __attribute__((ms_abi))
// Spelled out rather than left to the compiler default, so that a build whose default is the
// ms_abi convention still calls System V functions correctly.
#define SYSVABI __attribute__((sysv_abi))
#else
#error "only x86-64 is supported"
#endif

// A full 64-bit value, because the error flag sits in bit 63. Storing a status in an int or
// uint32_t drops that bit and makes a failure look like a warning or a success.
typedef uint64_t EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef uint64_t EFI_VIRTUAL_ADDRESS;
typedef uint64_t EFI_LBA;
typedef uint64_t EFI_TPL;
// One byte wide, as the firmware's structures and calls expect. It is an integer and not a C++
// bool, so test it for zero or nonzero rather than comparing it with 1.
typedef uint8_t BOOLEAN;
// UEFI strings use 16-bit units, which matches u"..." literals in C++. Sizes in the firmware calls
// are often in bytes, so a string of n units plus its terminator takes 2 * (n + 1) bytes.
typedef char16_t CHAR16;
typedef uint64_t UINTN;
typedef int64_t INTN;

// The top bit separates errors from warnings, so the same low number can occur in both groups:
// EFI_ERR(1) is EFI_LOAD_ERROR, while plain 1 is EFI_WARN_UNKNOWN_GLYPH.
#define EFI_ERROR_BIT (UINT64_C(1) << 63)
#define EFI_ERR(n) (EFI_ERROR_BIT | (uint64_t)(n))
// Reads the status as signed, so that bit 63 becomes the sign. EFI_NOT_FOUND is
// 0x800000000000000e, hence negative and an error; EFI_WARN_STALE_DATA is 5, hence positive and
// not an error. Code that needs complete success has to compare with EFI_SUCCESS, since warnings
// pass this test.
#define EFI_ERROR(s) (((int64_t)(s)) < 0)

#define EFI_SUCCESS 0
#define EFI_LOAD_ERROR EFI_ERR(1)
#define EFI_INVALID_PARAMETER EFI_ERR(2)
#define EFI_UNSUPPORTED EFI_ERR(3)
#define EFI_BAD_BUFFER_SIZE EFI_ERR(4)
// The usual answer to a size query: many calls that take an in/out size store the needed size and
// return this, after which the caller allocates and calls again.
#define EFI_BUFFER_TOO_SMALL EFI_ERR(5)
#define EFI_NOT_READY EFI_ERR(6)
#define EFI_DEVICE_ERROR EFI_ERR(7)
#define EFI_WRITE_PROTECTED EFI_ERR(8)
#define EFI_OUT_OF_RESOURCES EFI_ERR(9)
#define EFI_VOLUME_CORRUPTED EFI_ERR(10)
#define EFI_VOLUME_FULL EFI_ERR(11)
#define EFI_NO_MEDIA EFI_ERR(12)
#define EFI_MEDIA_CHANGED EFI_ERR(13)
#define EFI_NOT_FOUND EFI_ERR(14)
#define EFI_ACCESS_DENIED EFI_ERR(15)
#define EFI_NO_RESPONSE EFI_ERR(16)
#define EFI_NO_MAPPING EFI_ERR(17)
#define EFI_TIMEOUT EFI_ERR(18)
#define EFI_NOT_STARTED EFI_ERR(19)
#define EFI_ALREADY_STARTED EFI_ERR(20)
#define EFI_ABORTED EFI_ERR(21)
#define EFI_ICMP_ERROR EFI_ERR(22)
#define EFI_TFTP_ERROR EFI_ERR(23)
#define EFI_PROTOCOL_ERROR EFI_ERR(24)
#define EFI_INCOMPATIBLE_VERSION EFI_ERR(25)
#define EFI_SECURITY_VIOLATION EFI_ERR(26)
#define EFI_CRC_ERROR EFI_ERR(27)
#define EFI_END_OF_MEDIA EFI_ERR(28)
// The numbering jumps from 28 to 31 here. These codes are a binary interface with the firmware, so
// the gap must not be closed by renumbering.
#define EFI_END_OF_FILE EFI_ERR(31)
#define EFI_INVALID_LANGUAGE EFI_ERR(32)
#define EFI_COMPROMISED_DATA EFI_ERR(33)
#define EFI_IP_ADDRESS_CONFLICT EFI_ERR(34)
#define EFI_HTTP_ERROR EFI_ERR(35)

#define EFI_WARN_UNKNOWN_GLYPH UINT64_C(1)
#define EFI_WARN_DELETE_FAILURE UINT64_C(2)
#define EFI_WARN_WRITE_FAILURE UINT64_C(3)
#define EFI_WARN_BUFFER_TOO_SMALL UINT64_C(4)
#define EFI_WARN_STALE_DATA UINT64_C(5)
#define EFI_WARN_FILE_SYSTEM UINT64_C(6)
#define EFI_WARN_RESET_REQUIRED UINT64_C(7)

// The first three fields are integers and so lie in memory in little-endian order, while Data4 is
// a plain byte sequence. The bytes of a GUID therefore do not follow its printed form: Data1
// 0x5b1b31a1 is stored as a1 31 1b 5b.
struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// The fields add up to 4 + 2 + 2 + 8 = 16, which leaves no padding. efi_guid_equal relies on this,
// because it compares the whole object including whatever padding there might be.
static_assert(sizeof(EFI_GUID) == 16);

// Compares the two objects byte by byte and stops at the first difference. Reading through uint8_t
// pointers avoids wider loads and needs no library memcmp, which fits a header limited to the
// compiler's own headers. Neither pointer is checked, so both must refer to 16 readable bytes.
static inline bool efi_guid_equal(const EFI_GUID *a, const EFI_GUID *b) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < sizeof(EFI_GUID); i++)
        if (x[i] != y[i])
            return false;
    return true;
}

// Expands to a braced EFI_GUID value, which works in constant expressions. Brace initialisation
// rejects narrowing of constants, so a value too wide for its field, such as 0x1ffff for Data2,
// stops the build instead of being cut off.
#define EFI_GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                 \
    EFI_GUID { a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

// ---------------------------------------------------------------- GUIDs
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// As inline constexpr objects these GUIDs can be defined in a header that several source files
// include: the program holds one object per name, and its address can be passed straight to the
// firmware calls.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0xbc62157e, 0x3e33, 0x4fec, 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf);
// Differs from EFI_FILE_INFO_GUID and EFI_FILE_SYSTEM_INFO_GUID in the last digit of Data1 alone
// (0x09576e91, 92, 93). A comparison that skipped the first field would take the three for the
// same GUID.
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x8b843e20, 0x8132, 0x4852, 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c);
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// An information type for EFI_FILE_PROTOCOL GetInfo and SetInfo, not a protocol that can be
// located on a handle. It selects the EFI_FILE_INFO layout for the buffer.
inline constexpr EFI_GUID EFI_FILE_INFO_GUID =
    EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_GUID =
    EFI_GUID_INIT(0x09576e93, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b21, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x56ec3091, 0x954c, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Both load-file protocols share one struct type in this header, so the compiler cannot tell their
// interfaces apart. The GUID used for the lookup is what decides which behaviour the caller gets.
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
// Passed as the RNGAlgorithm argument of EFI_RNG_PROTOCOL GetRNG to ask for raw entropy; it does
// not name a protocol of its own.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW_GUID =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID =
    EFI_GUID_INIT(0x752f3136, 0x4e16, 0x4fdc, 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca);
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf42f7782, 0x012e, 0x4c12, 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21);
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID =
    EFI_GUID_INIT(0xdd9e7534, 0x7762, 0x4698, 0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa);
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID =
    EFI_GUID_INIT(0xa46423e3, 0x4617, 0x49f1, 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39);
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x94ab2f58, 0x1438, 0x4ef1, 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68);
inline constexpr EFI_GUID SHIM_LOCK_PROTOCOL_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
// Identifies a configuration table, to be found by scanning EFI_SYSTEM_TABLE.ConfigurationTable
// and not through LocateProtocol. The CC counterpart below has its own GUID, so the two logs are
// looked up separately.
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID =
    EFI_GUID_INIT(0xe617d64c, 0xfe08, 0x46da, 0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00);
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID =
    EFI_GUID_INIT(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);

// Configuration tables and variable vendors.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID =
    EFI_GUID_INIT(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
inline constexpr EFI_GUID EFI_DEVICE_TREE_TABLE_GUID =
    EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
inline constexpr EFI_GUID EFI_SMBIOS_TABLE_GUID =
    EFI_GUID_INIT(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// Separate from the older SMBIOS GUID because the entry point it leads to has another layout, with
// a 64-bit table address. Code that finds one of the two must parse the matching structure.
inline constexpr EFI_GUID EFI_SMBIOS3_TABLE_GUID =
    EFI_GUID_INIT(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94);
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID =
    EFI_GUID_INIT(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
// One digit of Data1 away from EFI_SMBIOS_TABLE_GUID (0xeb9d2d30 against 0xeb9d2d31), with the
// other fields equal, so a mistyped digit here would silently match a different table.
inline constexpr EFI_GUID EFI_ACPI_10_TABLE_GUID =
    EFI_GUID_INIT(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID =
    EFI_GUID_INIT(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
// Shared between the stub and tovan (see the boot chain's own interfaces).
inline constexpr EFI_GUID LOADER_VENDOR_GUID =
    EFI_GUID_INIT(0x4a67b082, 0x0a4c, 0x41cf, 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f);
inline constexpr EFI_GUID RANDOM_SEED_TABLE_GUID =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
inline constexpr EFI_GUID TOVAN_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// ---------------------------------------------------------------- basic records
struct EFI_TABLE_HEADER {
    // Identifies the kind of table that follows; the signature constants below give the expected
    // values.
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    // Computed over HeaderSize bytes of the table with this field taken as zero. Code that
    // replaces a pointer in a firmware table has to set the field to zero, compute the sum again
    // and store it.
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The text is read from the lowest byte up, since the value is stored little-endian: 0x49 'I',
// 0x42 'B', 0x49 'I', 0x20 space, then 'S', 'Y', 'S', 'T'.
#define EFI_SYSTEM_TABLE_SIGNATURE UINT64_C(0x5453595320494249)  // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE UINT64_C(0x56524553544f4f42) // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE UINT64_C(0x56524553544e5552)

// The pad bytes are declared so that the layout is visible: the seven bytes of Year to Second plus
// Pad1 make 8, Nanosecond fills bytes 8 to 11, and TimeZone, Daylight and Pad2 bring the total to
// 16. EFI_FILE_INFO embeds three of these, so a size change here would shift its later fields too.
struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    // Signed, because the offset from UTC in minutes can lie on either side of zero. The value
    // 2047 means that no zone is specified and must not be used in arithmetic.
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
    uint32_t Resolution;
    uint32_t Accuracy;
    BOOLEAN SetsToZero;
};

// The values come from the position in the list, starting at 0, so EfiConventionalMemory is 7 and
// EfiUnacceptedMemoryType is 15. Inserting or reordering entries would change what the firmware is
// asked for. The fixed uint32_t base also lets the enum hold numbers beyond the named ones.
enum EFI_MEMORY_TYPE : uint32_t {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType,
};

// Chooses how AllocatePages reads the address behind its Memory pointer: ignored for
// AllocateAnyPages, the highest allowed address for AllocateMaxAddress, the exact start for
// AllocateAddress. In the last two cases the variable must be set before the call.
enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType,
};

// These are bits to be combined, not an enumeration. The low ones describe caching; WP, RP, XP and
// RO describe access limits, where a set bit takes a right away: XP forbids execution and RO
// forbids writing.
#define EFI_MEMORY_UC UINT64_C(0x1)
#define EFI_MEMORY_WC UINT64_C(0x2)
#define EFI_MEMORY_WT UINT64_C(0x4)
#define EFI_MEMORY_WB UINT64_C(0x8)
#define EFI_MEMORY_UCE UINT64_C(0x10)
#define EFI_MEMORY_WP UINT64_C(0x1000)
#define EFI_MEMORY_RP UINT64_C(0x2000)
#define EFI_MEMORY_XP UINT64_C(0x4000)
#define EFI_MEMORY_NV UINT64_C(0x8000)
#define EFI_MEMORY_MORE_RELIABLE UINT64_C(0x10000)
#define EFI_MEMORY_RO UINT64_C(0x20000)
#define EFI_MEMORY_SP UINT64_C(0x40000)
// Bit 63 marks a region that the firmware still needs after ExitBootServices. It has to be tested
// as an unsigned 64-bit mask, as it would be lost in a 32-bit variable.
#define EFI_MEMORY_RUNTIME UINT64_C(0x8000000000000000)

// One entry of the memory map. GetMemoryMap reports its own DescriptorSize, which may be larger
// than the 40 bytes here, so a walk has to step by that value. With a reported size of 48 the
// third entry starts at byte 96, whereas indexing an array of this struct would read byte 80.
struct EFI_MEMORY_DESCRIPTOR {
    // A plain integer rather than EFI_MEMORY_TYPE, followed by explicit padding that puts
    // PhysicalStart at offset 8.
    uint32_t Type;
    uint32_t Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counted in units of EFI_PAGE_SIZE, so the region ends at PhysicalStart + (NumberOfPages <<
    // EFI_PAGE_SHIFT), exclusive.
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
#define EFI_MEMORY_DESCRIPTOR_VERSION 1

#define EFI_PAGE_SIZE 4096
// Must stay the base-2 logarithm of EFI_PAGE_SIZE: pages_for shifts by this value but takes its
// remainder from the size, and the two have to agree.
#define EFI_PAGE_SHIFT 12
// Pages for size bytes, rounded up, without the overflow of adding 4095 first. The one page
// rounding of both deliverables.
static inline uint64_t pages_for(uint64_t size) {
    // Whole pages plus one more if a remainder is left. 4096 gives 1 + 0 = 1, 4097 gives 1 + 1 =
    // 2, and 0 gives 0, so an empty size asks for no pages. The largest 64-bit size gives 2^52,
    // where adding 4095 first would have wrapped round to a tiny count.
    return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

enum EFI_INTERFACE_TYPE : uint32_t { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : uint32_t { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_TIMER_DELAY : uint32_t { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_RESET_TYPE : uint32_t { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Higher numbers mask lower ones. RaiseTPL returns the previous level, which the caller hands to
// RestoreTPL, so the two calls must be paired and nested in reverse order.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// Flags for the Type argument of CreateEvent, to be combined: EVT_TIMER | EVT_NOTIFY_SIGNAL is a
// timer that calls its notify function when it fires. The two NOTIFY flags exclude each other.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

// GET_PROTOCOL fetches the interface without a lasting claim on it, TEST_PROTOCOL merely asks
// whether it exists, and BY_DRIVER and EXCLUSIVE record a use that must be ended with
// CloseProtocol.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

// Combined in the Attributes of SetVariable. RUNTIME_ACCESS is valid only along with
// BOOTSERVICE_ACCESS, so a persistent variable that the running system can read needs all three
// bits, 0x7.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u

// The header that starts a device path node; data specific to the type follows it directly, and
// the next node begins right after that data.
struct EFI_DEVICE_PATH_PROTOCOL {
    uint8_t Type;
    uint8_t SubType;
    // Two bytes, low byte first, because nodes are packed without alignment and a uint16_t could
    // fall on an odd address. The value is Length[0] | (Length[1] << 8) and includes this 4-byte
    // header, so a bare end node holds 4, 0. A walk must refuse values below 4, since a length of
    // 0 would keep it on the same node for ever.
    uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// Device path node types and subtypes used in this system.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
// A walk ends at type 0x7f with subtype 0xff. The same type with subtype 0x01 merely closes one
// instance of a path with several, and more nodes follow it.
#define END_DEVICE_PATH_TYPE 0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
// Subtypes have meaning only together with the type: 0x01 is a hard drive node under
// MEDIA_DEVICE_PATH but an instance end under END_DEVICE_PATH_TYPE. Code has to check both fields.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08

// One GUID and pointer pair in the array that the system table points to. The GUID alone tells
// what VendorTable refers to, so it has to be matched before the pointer is cast.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    uint32_t Attributes;
    uint32_t OpenCount;
};

// ---------------------------------------------------------------- console
struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to
    // WaitForEvent first and read afterwards.
    EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    EFI_EVENT WaitForKey;
};

// Owned and updated by the firmware as the console is used; the fields are for reading, and
// changes go through the output protocol's functions.
struct SIMPLE_TEXT_OUTPUT_MODE {
    int32_t MaxMode;
    int32_t Mode;
    int32_t Attribute;
    int32_t CursorColumn;
    int32_t CursorRow;
    BOOLEAN CursorVisible;
};

#define EFI_BLACK 0x00
#define EFI_BLUE 0x01
#define EFI_GREEN 0x02
#define EFI_CYAN 0x03
#define EFI_RED 0x04
#define EFI_MAGENTA 0x05
#define EFI_BROWN 0x06
#define EFI_LIGHTGRAY 0x07
#define EFI_DARKGRAY 0x08
#define EFI_LIGHTBLUE 0x09
#define EFI_LIGHTGREEN 0x0a
#define EFI_LIGHTCYAN 0x0b
#define EFI_LIGHTRED 0x0c
#define EFI_LIGHTMAGENTA 0x0d
#define EFI_YELLOW 0x0e
#define EFI_WHITE 0x0f
// Puts the foreground in the low four bits and the background above them: yellow on red is 0x0e |
// (0x04 << 4) = 0x4e. UEFI accepts just the first eight colours, 0x00 to 0x07, as a background.
#define EFI_TEXT_ATTR(fg, bg) ((fg) | ((bg) << 4))

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
    EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
    EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
    EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
    EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
    EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
// Nine function pointers of 8 bytes come before Mode, and 9 * 8 = 72. A forgotten or doubled entry
// in the list would move Mode and fail here.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

// ---------------------------------------------------------------- services
struct EFI_SYSTEM_TABLE;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

// The firmware builds this table and callers reach a service purely by its offset, so the order of
// the members is the interface. Swapping two entries would compile and then call the wrong
// service. The table may be used until ExitBootServices succeeds.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
    void(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize carries the buffer size in and the map size out; too small a buffer gives
    // EFI_BUFFER_TOO_SMALL. Allocating a buffer for the map can itself add entries, so leave room
    // for a few more descriptors than were reported. MapKey identifies this state of the map for
    // ExitBootServices.
    EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, uint32_t *DescriptorVersion);
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
    EFI_STATUS(EFIAPI *FreePool)(void *Buffer);
    EFI_STATUS(EFIAPI *CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext, EFI_EVENT *Event);
    // TriggerTime counts units of 100 ns, so one second is 10,000,000. Stall takes microseconds
    // and SetWatchdogTimer takes seconds, which makes the three easy to mix up.
    EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime);
    EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
    EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface, void *NewInterface);
    EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
    // An unused slot of pointer size. Without it the services from RegisterProtocolNotify onward
    // would sit 8 bytes too early.
    void *Reserved;
    EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
    EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
    EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
    EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
    // With a SourceBuffer the image is taken from memory, and without one it is read through
    // DevicePath. On EFI_SECURITY_VIOLATION the image is loaded and a handle is returned although
    // it may not be started, so the caller still has to unload it.
    EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
    EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
    EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
    EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
    // Needs the MapKey of the current memory map. If the map changed since it was read, the call
    // fails with EFI_INVALID_PARAMETER, and the caller has to fetch the map again and retry
    // without allocating in between. After success neither boot services nor the console protocols
    // may be called.
    EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
    EFI_STATUS(EFIAPI *GetNextMonotonicCount)(uint64_t *Count);
    EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
    // A Timeout of 0 turns the watchdog off.
    EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, uint64_t WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
    EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
    EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
    EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, uint32_t Attributes);
    EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
    EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
    // The firmware allocates the array from pool and the caller has to release it with FreePool.
    // The handles in it remain the firmware's own.
    EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
    EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
    // Takes pairs of GUID pointer and interface pointer, closed by a null pointer. The terminator
    // must be passed as a pointer, such as nullptr: a bare 0 is an int, and the upper half of its
    // 64-bit argument slot is not guaranteed to be zero.
    EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
    // Takes the handle itself, while the install call above takes a pointer to it so that it can
    // create a new one. Since EFI_HANDLE is void *, the compiler accepts a wrong EFI_HANDLE * here
    // without a word.
    EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
    EFI_STATUS(EFIAPI *CalculateCrc32)(const void *Data, UINTN DataSize, uint32_t *Crc32);
    void(EFIAPI *CopyMem)(void *Destination, const void *Source, UINTN Length);
    void(EFIAPI *SetMem)(void *Buffer, UINTN Size, uint8_t Value);
    EFI_STATUS(EFIAPI *CreateEventEx)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
// Checkpoints along the table. The 24-byte header and two TPL services put AllocatePages at 24 + 2
// * 8 = 40, and the full set of 44 pointers gives 24 + 44 * 8 = 376. The checks between them
// narrow down where an entry went missing, but two swapped neighbours that are not named here
// would still pass.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// Declared but not defined, since the two capsule services merely handle pointers to it.
struct EFI_CAPSULE_HEADER;

// Unlike the boot services, these remain callable after ExitBootServices. Here too the order of
// the members is the interface with the firmware.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
    EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *Time);
    EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
    EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);
    // Accepted once, after ExitBootServices. From then on the firmware runs at the VirtualStart
    // addresses given in the map.
    EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, uint32_t DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
    EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, void **Address);
    // DataSize holds the buffer size in bytes on entry and the variable's size on return. The data
    // comes back as raw bytes, so a string value may lack its terminator and has to be bounded by
    // DataSize.
    EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, uint32_t *Attributes, UINTN *DataSize, void *Data);
    // An iteration whose state lives in the caller's buffers: start with an empty name, then pass
    // back the name and GUID from the previous call unchanged. EFI_NOT_FOUND marks the end. The
    // size is in bytes and has to be reset to the buffer's capacity before each call.
    EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
    // A DataSize of 0 without the append attribute deletes the variable, so an empty value cannot
    // be stored this way.
    EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, uint32_t Attributes, UINTN DataSize, const void *Data);
    EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(uint32_t *HighCount);
    void(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void *ResetData);
    EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, uint64_t *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
    EFI_STATUS(EFIAPI *QueryVariableInfo)(uint32_t Attributes, uint64_t *MaximumVariableStorageSize, uint64_t *RemainingVariableStorageSize, uint64_t *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// The root through which an image reaches both service tables, the consoles and the configuration
// tables. It arrives as the second argument of the entry point.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    // Four bytes of padding follow, because the next handle needs 8-byte alignment; that is why
    // ConsoleInHandle is at offset 40 and ConOut at 64.
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // The number of elements in ConfigurationTable, which has no end marker, so a search must stop
    // at this count.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// Describes the entry function of an image. The entry must be declared EFIAPI as well, or it
// receives its two arguments from the wrong registers.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---------------------------------------------------------------- protocols
struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // Counts bytes, not CHAR16 units. LoadOptions is untyped data supplied by whoever loaded the
    // image, so a reader that expects a string has to take its limit from this size and not rely
    // on a terminator.
    uint32_t LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);

// Both functions return a string allocated from pool, which the caller frees with FreePool, or
// null when memory runs out.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
    CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
    CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};

#define EFI_FILE_MODE_READ UINT64_C(0x0000000000000001)
#define EFI_FILE_MODE_WRITE UINT64_C(0x0000000000000002)
// Valid just in combination with the other two modes, so creating a file takes READ | WRITE |
// CREATE. The Attributes argument of Open has an effect only when a file is created.
#define EFI_FILE_MODE_CREATE UINT64_C(0x8000000000000000)
#define EFI_FILE_READ_ONLY UINT64_C(0x01)
#define EFI_FILE_HIDDEN UINT64_C(0x02)
#define EFI_FILE_SYSTEM UINT64_C(0x04)
#define EFI_FILE_RESERVED UINT64_C(0x08)
#define EFI_FILE_DIRECTORY UINT64_C(0x10)
#define EFI_FILE_ARCHIVE UINT64_C(0x20)
// The sum of the settable attributes, 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37. The missing 0x08 is
// EFI_FILE_RESERVED.
#define EFI_FILE_VALID_ATTR UINT64_C(0x37)

// Represents an open file or directory; a volume's root comes from OpenVolume and further handles
// from Open. Each handle obtained has to be closed.
struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, uint64_t OpenMode, uint64_t Attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
    // Closes the handle whatever the result. If the file could not be removed, the status is
    // EFI_WARN_DELETE_FAILURE, which EFI_ERROR does not report.
    EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
    // BufferSize is the wanted count on entry and the count read on return. A return of 0 with
    // success is the end of the file. On a directory the call yields one EFI_FILE_INFO record at a
    // time.
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, uint64_t *Position);
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, uint64_t Position);
    EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
    // Untyped slots that keep the later layout visible. They exist in newer revisions of the
    // protocol, so Revision has to be checked before they are read.
    void *OpenEx;
    void *ReadEx;
    void *WriteEx;
    void *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);

// A record of variable length: the fixed part is followed by the name. For "a.efi" the name takes
// 6 units with its terminator, 12 bytes, so Size is 80 + 12 = 92. A buffer of
// sizeof(EFI_FILE_INFO) has no room for the name.
struct EFI_FILE_INFO {
    uint64_t Size;
    // The length of the contents in bytes. Size, above it, is the length of this record, and
    // PhysicalSize is the space taken on the volume.
    uint64_t FileSize;
    uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
    CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    uint64_t Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

struct EFI_BLOCK_IO_MEDIA {
    // Has to be passed to ReadBlocks and WriteBlocks. If the medium has been exchanged since it
    // was read, the number no longer matches and the call returns EFI_MEDIA_CHANGED.
    uint32_t MediaId;
    BOOLEAN RemovableMedia;
    BOOLEAN MediaPresent;
    BOOLEAN LogicalPartition;
    BOOLEAN ReadOnly;
    BOOLEAN WriteCaching;
    uint32_t BlockSize;
    // The required alignment of the data buffer in memory; 0 and 1 both mean that no alignment is
    // needed.
    uint32_t IoAlign;
    // The address of the last block, not the number of blocks. With BlockSize 512 and LastBlock
    // 2047 the device holds 2048 * 512 bytes, which is 1 MiB.
    EFI_LBA LastBlock;
    EFI_LBA LowestAlignedLba;
    uint32_t LogicalBlocksPerPhysicalBlock;
    uint32_t OptimalTransferLengthGranularity;
};
// The five BOOLEANs end at byte 9 and BlockSize is aligned up to 12; IoAlign then ends at 20 and
// LastBlock is aligned up to 24. The two checks confirm these gaps.
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);

struct EFI_BLOCK_IO_PROTOCOL {
    uint64_t Revision;
    EFI_BLOCK_IO_MEDIA *Media;
    EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // BufferSize is in bytes and must be a multiple of the medium's BlockSize, while Lba counts
    // blocks.
    EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize, void *Buffer);
    EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, uint32_t MediaId, EFI_LBA Lba, UINTN BufferSize, const void *Buffer);
    EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};

struct EFI_LOAD_FILE2_PROTOCOL {
    // Used in two steps: a call with a null Buffer returns EFI_BUFFER_TOO_SMALL and stores the
    // needed size, and a second call with a buffer of that size loads the data.
    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};
typedef EFI_LOAD_FILE2_PROTOCOL EFI_LOAD_FILE_PROTOCOL;

// The first two names give the order of the colour bytes in memory, lowest address first.
// PixelBitMask takes the layout from PixelInformation instead, and PixelBltOnly means there is no
// frame buffer to write to directly.
enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    PixelBitMask,
    PixelBltOnly,
    PixelFormatMax,
};

struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The distance between rows, which can be larger than HorizontalResolution. The pixel at (x,
    // y) has index y * PixelsPerScanLine + x: for a width of 1366 and a scan line of 1376, row 2
    // begins at pixel 2752, or byte 11008 with 4-byte pixels.
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

// The fixed pixel layout of Blt buffers, blue first. It does not depend on PixelFormat, since Blt
// converts where the screen differs.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : uint32_t {
    EfiBltVideoFill,
    EfiBltVideoToBltBuffer,
    EfiBltBufferToVideo,
    EfiBltVideoToVideo,
    EfiGraphicsOutputBltOperationMax,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber, UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
    EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber);
    // Delta is the length in bytes of one row in BltBuffer. It may be 0 when the rectangle starts
    // at (0, 0) and spans the full width of the buffer; otherwise it is needed to find the next
    // row.
    EFI_STATUS(EFIAPI *Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_GUID *RNGAlgorithmList);
    // Fills RNGValueLength bytes or fails. A null RNGAlgorithm selects the firmware's default
    // algorithm, and the status has to be checked before the bytes are used.
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm, UINTN RNGValueLength, uint8_t *RNGValue);
};

struct EFI_SHELL_PARAMETERS_PROTOCOL {
    CHAR16 **Argv;
    UINTN Argc;
    void *StdIn;
    void *StdOut;
    void *StdErr;
};

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : uint32_t {
    EfiConsoleControlScreenText,
    EfiConsoleControlScreenGraphics,
    EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode, BOOLEAN *GopUgaExists, BOOLEAN *StdInLocked);
    EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
    EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *Password);
};

// Declared ahead because the function type below takes a pointer to the struct, while the struct
// in turn holds a member of that function type.
struct EFI_SECURITY_ARCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File);
struct EFI_SECURITY_ARCH_PROTOCOL {
    EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};

struct EFI_SECURITY2_ARCH_PROTOCOL;
// Unlike the older function above, this one also receives the image's contents and size, so its
// decision can rest on the bytes in memory and not on the device path alone.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
struct EFI_SECURITY2_ARCH_PROTOCOL {
    EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};

// The shim lock protocol of a first-stage loader: its functions use the System V convention.
struct SHIM_LOCK_PROTOCOL {
    // Called with the System V convention, so the buffer goes in rdi and the size in esi. Declared
    // as EFIAPI, the call would place them in rcx and edx. Size has 32 bits, so a longer length
    // must be rejected before the call rather than cut off.
    EFI_STATUS(SYSVABI *Verify)(const void *Buffer, uint32_t Size);
    void *Hash;
    void *Context;
};

// TCG2 (TPM 2.0) protocol. Its records are byte-packed.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u
// Flags for HashLogExtendEvent. EXTEND_ONLY extends the register without adding a log entry;
// PE_COFF_IMAGE has the data hashed as an executable image by the Authenticode rules instead of as
// flat bytes.
#define EFI_TCG2_EXTEND_ONLY UINT64_C(0x0000000000000001)
#define EFI_TCG2_PE_COFF_IMAGE UINT64_C(0x0000000000000010)
#define EFI_TCG2_EVENT_HEADER_VERSION 1
#define EFI_CC_EVENT_HEADER_VERSION 1
#define EV_IPL 0x0000000du
#define EV_EVENT_TAG 0x00000006u

// Capability records use natural alignment; the event records are byte-packed.
struct EFI_TCG2_VERSION {
    uint8_t Major;
    uint8_t Minor;
};
// Left outside the packed region on purpose. The first five bytes are followed by three of
// padding, which puts HashAlgorithmBitmap at offset 8; packing this struct would move it to 5.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    // Set by the caller to the size of its buffer before GetCapability, so that the firmware knows
    // how much it may fill in.
    uint8_t Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    uint32_t HashAlgorithmBitmap;
    uint32_t SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    uint16_t MaxCommandSize;
    uint16_t MaxResponseSize;
    uint32_t ManufacturerID;
    uint32_t NumberOfPCRBanks;
    uint32_t ActivePcrBanks;
};
struct EFI_CC_TYPE {
    uint8_t Type;
    uint8_t SubType;
};
// Shares its first five fields with the TCG2 record and then ends in CcType at bytes 16 and 17.
// Alignment to 4 rounds the total up to 20.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
    uint8_t Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    uint32_t HashAlgorithmBitmap;
    uint32_t SupportedEventLogs;
    EFI_CC_TYPE CcType;
};
#pragma pack(push, 1)
// Under packing the fields take 4 + 2 + 4 + 4 = 14 bytes and PCRIndex sits at offset 6. With
// natural alignment it would move to 8 and the firmware would read a wrong register number.
struct EFI_TCG2_EVENT_HEADER {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
struct EFI_TCG2_EVENT {
    // Covers the whole record including this field: 10 bytes of event data give 4 + 14 + 10 = 28.
    // Header.HeaderSize covers the header alone, 14.
    uint32_t Size;
    EFI_TCG2_EVENT_HEADER Header;
    uint8_t Event[];
};
struct EFI_CC_EVENT_HEADER {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    // A measurement register index, which is not numbered like the TPM's PCRs. MapPcrToMrIndex
    // translates a PCR number into the value to store here.
    uint32_t MrIndex;
    uint32_t EventType;
};
struct EFI_CC_EVENT {
    uint32_t Size;
    EFI_CC_EVENT_HEADER Header;
    uint8_t Event[];
};
#pragma pack(pop)
// The capability checks confirm that natural alignment is in force and the event checks that
// packing is. Moving a struct across the pack boundary breaks at least one of them.
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(sizeof(EFI_CC_EVENT) == 18);

struct EFI_TCG2_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, uint32_t EventLogFormat, EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
    // DataToHash is what gets measured, while EfiTcgEvent is the description that goes into the
    // log; the two need not be the same bytes. The data is given as a physical address and length,
    // not as a pointer.
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, uint64_t Flags, EFI_PHYSICAL_ADDRESS DataToHash, uint64_t DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
    EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, uint32_t InputParameterBlockSize, uint8_t *InputParameterBlock, uint32_t OutputParameterBlockSize, uint8_t *OutputParameterBlock);
    EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t *ActivePcrBanks);
    EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t ActivePcrBanks);
    EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t *OperationPresent, uint32_t *Response);
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t EventLogFormat, EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t Flags, EFI_PHYSICAL_ADDRESS DataToHash, uint64_t DataToHashLen, EFI_CC_EVENT *EfiCcEvent);
    EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t PcrIndex, uint32_t *MrIndex);
};

struct EFI_DT_FIXUP_PROTOCOL {
    uint64_t Revision;
    // BufferSize is the full buffer on entry, including spare room for the tree to grow. If that
    // is not enough, the call returns EFI_BUFFER_TOO_SMALL with the needed size stored there.
    EFI_STATUS(EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *This, void *Fdt, UINTN *BufferSize, uint32_t Flags);
};
#define EFI_DT_APPLY_FIXUPS 0x00000001u
#define EFI_DT_RESERVE_MEMORY 0x00000002u

// Set adds the given bits and Clear removes them; neither touches the other bits. Turning a
// writable region into an executable one therefore takes two calls, setting EFI_MEMORY_RO and
// clearing EFI_MEMORY_XP. Address and length must be multiples of the page size.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length, uint64_t *Attributes);
    EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length, uint64_t Attributes);
    EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length, uint64_t Attributes);
};

// The DXE services table (a configuration table under EFI_DXE_SERVICES_TABLE_GUID): only its
// memory-space services are declared; the slots before them keep the offsets.
enum EFI_GCD_MEMORY_TYPE : uint32_t {
    EfiGcdMemoryTypeNonExistent,
    EfiGcdMemoryTypeReserved,
    EfiGcdMemoryTypeSystemMemory,
    EfiGcdMemoryTypeMemoryMappedIo,
    EfiGcdMemoryTypePersistent,
    EfiGcdMemoryTypeMoreReliable,
};
// Filled in by GetMemorySpaceDescriptor for the region that contains the queried address, so
// BaseAddress may be lower than the address asked for, and Length counts from BaseAddress.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    uint64_t Length;
    // The attributes the region can support, as opposed to those in force, which are in the next
    // field. A bit missing here cannot be set.
    uint64_t Capabilities;
    uint64_t Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
#define DXE_SERVICES_SIGNATURE UINT64_C(0x565245535f455844)   // "DXE_SERV"
struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Declared as void * so that these four slots cannot be called by mistake while still taking
    // up their space: 24 + 4 * 8 = 56 is the offset of the first usable service.
    void *AddMemorySpace;
    void *AllocateMemorySpace;
    void *FreeMemorySpace;
    void *RemoveMemorySpace;
    EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
    // There is no matching clear function in this table, so a caller that wants to drop one bit
    // starts from the descriptor's Attributes and passes the changed mask.
    EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length, uint64_t Attributes);
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);

// The memory acceptance protocol: one function that tells the firmware the loaded system can
// accept memory itself.
inline constexpr EFI_GUID EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);
struct EFI_MEMORY_ACCEPTANCE_PROTOCOL {
    // Has to be called before ExitBootServices. Otherwise the firmware may accept the remaining
    // memory itself at that point, and the loaded system finds no EfiUnacceptedMemoryType regions
    // in the map.
    EFI_STATUS(EFIAPI *AllowUnacceptedMemory)(EFI_MEMORY_ACCEPTANCE_PROTOCOL *This);
};
