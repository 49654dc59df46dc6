// Fake protocol implementations a test installs on handles of a fake::Firmware.
// Included by fake-firmware.h. Each object must outlive its use by the code under test; it does not
// uninstall itself (the Firmware may be gone first). Every protocol function is EFIAPI, checks its
// arguments per the UEFI rules and honours the Firmware's failure injection (Call::File*, Block*, ...).
#pragma once

#include "efi.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

class Firmware;
class DevicePath;

// ------------------------------------------------------------------ simple file system
//
//     fake::FileSystem fs(fw);
//     fs.add_file(u"\\EFI\\Images\\a.efi", bytes);    // parent folders are made as needed
//     fs.add_dir(u"\\loader\\entries");
//     EFI_HANDLE h = fs.install();                    // new handle with the file system protocol
//     ... code under test ...
//     EXPECT_TRUE(fs.all_closed()) << fs.open_report();
//
// Names compare case-insensitively (ASCII), as on FAT. Folders list their entries in creation order;
// folders other than the root list "." and ".." first, as the firmware's FAT driver does (set
// `dot_entries` false to leave them out). Read of a folder returns one EFI_FILE_INFO per call
// (EFI_BUFFER_TOO_SMALL with the needed size, position kept), then BufferSize 0 at the end.
// Every handle Open returns is recorded; Close releases it; any call on a closed handle is an error
// recorded in the Firmware's ledger (and returns EFI_INVALID_PARAMETER).
class FileSystem {
public:
    explicit FileSystem(Firmware &fw);
    ~FileSystem();
    FileSystem(const FileSystem &) = delete;
    FileSystem &operator=(const FileSystem &) = delete;

    void add_file(std::u16string_view path, std::vector<uint8_t> content, uint64_t attributes = EFI_FILE_ARCHIVE);
    void add_file(std::u16string_view path, std::string_view content, uint64_t attributes = EFI_FILE_ARCHIVE);
    void add_dir(std::u16string_view path, uint64_t attributes = 0);
    // The folder's listing never ends (as over a corrupt FAT chain that loops back): after its last
    // entry, Read starts again from its first. A folder without entries still ends.
    void make_endless(std::u16string_view path);
    bool remove(std::u16string_view path);
    bool exists(std::u16string_view path) const;
    // Contents of a file (after the writes of the code under test), nullopt if absent or a folder.
    std::optional<std::vector<uint8_t>> file(std::u16string_view path) const;

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol();
    // Installs the protocol on `handle` (null: a new handle); with `path`, also a device path.
    EFI_HANDLE install(EFI_HANDLE handle = nullptr, const DevicePath *path = nullptr);

    bool read_only = false;          // the medium: Open for writing gives EFI_WRITE_PROTECTED
    bool dot_entries = true;
    uint64_t short_write = UINT64_MAX;   // Write writes at most this many bytes per call
    EFI_TIME file_time{2024, 1, 2, 3, 4, 5, 0, 0, 2047, 0, 0};

    // Close ledger.
    size_t open_handles() const;               // opened (OpenVolume or Open) and not yet closed
    size_t opened_total() const;               // every handle ever opened
    bool all_closed() const { return open_handles() == 0; }
    std::string open_report() const;           // paths of the handles still open
    std::vector<std::u16string> opened_paths;  // every path opened, in order ("\" for the volume)
    uint64_t flushes = 0;

    struct Node;
    struct Handle;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// ------------------------------------------------------------------ block I/O over a disk image
// ReadBlocks checks, in this order: media id (EFI_MEDIA_CHANGED), media present (EFI_NO_MEDIA),
// null buffer (EFI_INVALID_PARAMETER), size a multiple of BlockSize (EFI_BAD_BUFFER_SIZE), the range
// within LastBlock (EFI_INVALID_PARAMETER), buffer alignment to IoAlign (EFI_INVALID_PARAMETER).
// Blocks within LastBlock but beyond the image read as zeros.
class BlockIo {
public:
    BlockIo(const BlockIo &) = delete;
    BlockIo &operator=(const BlockIo &) = delete;
    BlockIo(Firmware &fw, std::vector<uint8_t> image, uint32_t block_size = 512);
    EFI_BLOCK_IO_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr, const DevicePath *path = nullptr);
    std::vector<uint8_t> &image() { return image_; }
    EFI_BLOCK_IO_MEDIA media{};       // MediaId 1, present, BlockSize, IoAlign 1, LastBlock from the image size
    uint64_t revision = 0x00010000;
    struct Access {
        EFI_LBA lba;
        uint64_t size;
    };
    std::vector<Access> reads, writes;

    struct Wrap {
        EFI_BLOCK_IO_PROTOCOL proto;
        BlockIo *self;
    };

private:
    friend struct BlockIoFns;
    Firmware &fw_;
    std::vector<uint8_t> image_;
    Wrap w_;
};

// ------------------------------------------------------------------ LoadFile2
// A LoadFile2 provider serving fixed bytes (two-call protocol: EFI_BUFFER_TOO_SMALL with the size first).
class LoadFile2Server {
public:
    LoadFile2Server(const LoadFile2Server &) = delete;
    LoadFile2Server &operator=(const LoadFile2Server &) = delete;
    LoadFile2Server(Firmware &fw, std::vector<uint8_t> data);
    EFI_LOAD_FILE2_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(const DevicePath &path);     // new handle with device path + LoadFile2
    std::vector<uint8_t> data;
    uint64_t calls = 0;
    struct Wrap {
        EFI_LOAD_FILE2_PROTOCOL proto;
        LoadFile2Server *self;
    };

private:
    friend struct LoadFile2Fns;
    Firmware &fw_;
    Wrap w_;
};

// The client side, as a kernel would do it: ask for the size with a null buffer, then load.
struct LoadFile2Result {
    EFI_STATUS size_status = EFI_SUCCESS;   // status of the size query (EFI_BUFFER_TOO_SMALL expected)
    EFI_STATUS status = EFI_SUCCESS;        // status of the load (or of the size query if that failed)
    std::vector<uint8_t> data;
};
LoadFile2Result load_file2(EFI_LOAD_FILE2_PROTOCOL *lf, EFI_DEVICE_PATH_PROTOCOL *file_path = nullptr);
// Finds the LoadFile2 instance for `path` through the boot services (LocateDevicePath, which must
// consume the whole path, then HandleProtocol) and loads from it.
LoadFile2Result load_file2(Firmware &fw, const DevicePath &path);

// ------------------------------------------------------------------ TCG2 (TPM 2.0)
struct MeasuredEvent {
    uint32_t index;            // PCR (TCG2) or MR index (CC)
    uint32_t type;
    uint64_t flags;
    std::vector<uint8_t> event;          // the event data after the header
    std::vector<uint8_t> digest;         // SHA-256 (TCG2) or SHA-384 (CC) of the data hashed
    std::vector<uint8_t> data;           // the data hashed
    bool logged;                         // false with EFI_TCG2_EXTEND_ONLY
};

class Tcg2 {
public:
    Tcg2(const Tcg2 &) = delete;
    Tcg2 &operator=(const Tcg2 &) = delete;
    explicit Tcg2(Firmware &fw);
    EFI_TCG2_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    std::vector<MeasuredEvent> events;
    std::array<std::array<uint8_t, 32>, 24> pcrs{};   // SHA-256 bank, start all zero
    bool present = true;                               // GetCapability's TPMPresentFlag
    uint32_t active_banks = 0x2;                       // EFI_TCG2_BOOT_HASH_ALG_SHA256
    // GetCapability writes the 36-byte record of the current layout (natural alignment: TPMPresentFlag
    // at byte 16) and wants Size >= 36 (else EFI_BUFFER_TOO_SMALL with Size set). With `legacy_v10`
    // it answers as an old 1.0 implementation: structure version 1.0, present flag at byte 10.
    bool legacy_v10 = false;
    // PCR value after extending `digests` one after another onto zeros (for expectations).
    static std::array<uint8_t, 32> replay(const std::vector<std::vector<uint8_t>> &digests);
    struct Wrap {
        EFI_TCG2_PROTOCOL proto;
        Tcg2 *self;
    };

private:
    friend struct Tcg2Fns;
    Firmware &fw_;
    Wrap w_;
};

// ------------------------------------------------------------------ CC measurement
// MapPcrToMrIndex defaults to the TDX mapping (0 → 0, 1 and 7 → 1, 2-6 → 2, 8-15 → 3, others
// EFI_INVALID_PARAMETER); replace `map_pcr`. Registers are SHA-384 and extended like PCRs.
class CcMeasurement {
public:
    CcMeasurement(const CcMeasurement &) = delete;
    CcMeasurement &operator=(const CcMeasurement &) = delete;
    explicit CcMeasurement(Firmware &fw);
    EFI_CC_MEASUREMENT_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    std::function<EFI_STATUS(uint32_t pcr, uint32_t *mr)> map_pcr;
    std::vector<MeasuredEvent> events;
    std::array<std::array<uint8_t, 48>, 5> mrs{};
    uint8_t cc_type = 2;       // EFI_CC_TYPE_TDX
    // GetCapability writes the 20-byte record (natural alignment): HashAlgorithmBitmap at 8 (SHA-384),
    // SupportedEventLogs at 12, CcType at 16. Size must be >= 20.
    uint32_t event_log_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    struct Wrap {
        EFI_CC_MEASUREMENT_PROTOCOL proto;
        CcMeasurement *self;
    };

private:
    friend struct CcFns;
    Firmware &fw_;
    Wrap w_;
};

// ------------------------------------------------------------------ RNG
// Deterministic output: byte i of the stream (over all calls) is SHA-256(seed || counter) blocks.
class Rng {
public:
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;
    explicit Rng(Firmware &fw, uint64_t seed = 0);
    EFI_RNG_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    std::vector<EFI_GUID> algorithms;          // default: the raw algorithm only
    std::vector<uint64_t> requests;            // GetRNG lengths
    std::vector<uint8_t> produced;             // every byte handed out, in order
    std::vector<uint8_t> next(size_t n);       // what the next n bytes would be (does not consume)
    struct Wrap {
        EFI_RNG_PROTOCOL proto;
        Rng *self;
    };

private:
    friend struct RngFns;
    std::vector<uint8_t> take(size_t n);
    Firmware &fw_;
    uint64_t seed_, counter_ = 0;
    std::vector<uint8_t> pending_;
    Wrap w_;
};

// ------------------------------------------------------------------ graphics output
// One mode (or `modes` of them); the framebuffer is host memory (FrameBufferBase points at it).
// Blt implements all four operations with bounds checks (EFI_INVALID_PARAMETER).
class Gop {
public:
    Gop(const Gop &) = delete;
    Gop &operator=(const Gop &) = delete;
    Gop(Firmware &fw, uint32_t width = 800, uint32_t height = 600, EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    uint32_t pixel(uint32_t x, uint32_t y) const { return framebuffer[(size_t)y * info.PixelsPerScanLine + x]; }
    std::vector<uint32_t> framebuffer;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    uint64_t blts = 0;
    std::vector<uint32_t> set_modes;
    struct Wrap {
        EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
        Gop *self;
    };

private:
    friend struct GopFns;
    Firmware &fw_;
    Wrap w_;
};

// ------------------------------------------------------------------ console control
class ConsoleControl {
public:
    ConsoleControl(const ConsoleControl &) = delete;
    ConsoleControl &operator=(const ConsoleControl &) = delete;
    explicit ConsoleControl(Firmware &fw);
    EFI_CONSOLE_CONTROL_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
    bool gop_exists = true, stdin_locked = false;
    std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_calls;
    struct Wrap {
        EFI_CONSOLE_CONTROL_PROTOCOL proto;
        ConsoleControl *self;
    };

private:
    friend struct ConsoleControlFns;
    Firmware &fw_;
    Wrap w_;
};

// ------------------------------------------------------------------ device path to text
// A simple rendering: file path nodes as their text, joined with "/"; other nodes as
// "Type(subtype,hex payload)"-like text (HD(...), VenMedia(...), Pci(...), ...). Results are pool
// memory of the fake (the caller frees them with FreePool, as with the firmware).
class DevicePathToText {
public:
    DevicePathToText(const DevicePathToText &) = delete;
    DevicePathToText &operator=(const DevicePathToText &) = delete;
    explicit DevicePathToText(Firmware &fw);
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *protocol() { return &w_.proto; }
    EFI_HANDLE install(EFI_HANDLE handle = nullptr);
    static std::u16string render(const EFI_DEVICE_PATH_PROTOCOL *dp);
    struct Wrap {
        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL proto;
        DevicePathToText *self;
    };

private:
    friend struct DpTextFns;
    Firmware &fw_;
    Wrap w_;
};

// ------------------------------------------------------------------ shell parameters
class ShellParameters {
public:
    ShellParameters(const ShellParameters &) = delete;
    ShellParameters &operator=(const ShellParameters &) = delete;
    ShellParameters(Firmware &fw, std::vector<std::u16string> argv);
    EFI_SHELL_PARAMETERS_PROTOCOL *protocol() { return &proto_; }
    EFI_HANDLE install(EFI_HANDLE handle);          // usually fw.image

private:
    Firmware &fw_;
    std::vector<std::u16string> args_;
    std::vector<CHAR16 *> argv_;
    EFI_SHELL_PARAMETERS_PROTOCOL proto_{};
};

} // namespace fake
