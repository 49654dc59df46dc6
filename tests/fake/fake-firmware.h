// An in-memory UEFI firmware for host unit tests.
//
// One `fake::Firmware` exists at a time; its constructor makes it `fake::current()`. Every service
// behind `fw.st`, `fw.bs` and `fw.rt` is an EFIAPI (ms_abi) function that follows the UEFI rules:
// EFI_INVALID_PARAMETER for null arguments, EFI_BUFFER_TOO_SMALL with the needed size written back,
// EFI_NOT_FOUND / EFI_UNSUPPORTED where the firmware would say so.
//
// Binding the stub's globals (this library never references them itself):
//
//     fake::Firmware fw;
//     fw.bind(ST, BS, RT);              // or: ST = fw.st; BS = fw.bs; RT = fw.rt;
//     efi_main(fw.image, fw.st);        // fw.image carries a loaded image protocol
//
// Memory:
//   * AllocatePool is malloc-backed and filled with 0xAA (never zeroed). Pool blocks are 8-byte aligned
//     at least.
//   * AllocatePages returns real, addressable host memory inside an arena reserved below 4 GiB
//     (at 0x10000000, 1.5 GiB, shared by all Firmware objects of the process). AllocateAnyPages and
//     AllocateMaxAddress are served top-down, AllocateAddress exactly. Pages are filled with 0xAA
//     unless `fill_pages` is false. Freed and never-allocated arena pages are inaccessible
//     (PROT_NONE), so a use after FreePages faults.
//   * The ledger records every live block. FreePool of an unknown or already freed pointer, FreePages
//     of an unknown address or of a range that is not exactly one allocation, are refused
//     (EFI_INVALID_PARAMETER / EFI_NOT_FOUND) and recorded as errors. `leak_free()` is true when no
//     pool block and no page range is live and no error was recorded; `ledger_report()` says why not.
//     The destructor releases whatever is still live. With `record_freed_pool` set, the bytes of
//     every block freed are kept in `freed_pool_blocks` as they were at the free.
//
// Halts: a Stall of 60,000,000 µs or more is the stub's endless halt loop. The fake writes everything
// the consoles recorded (UTF-8) to stderr and calls _exit(134), so a death test can observe it:
//
//     EXPECT_EXIT(run(), testing::ExitedWithCode(fake::kHaltExitCode), "Assertion 'x' failed");
//
// ResetSystem does the same with `_exit(fake::kResetExitCode)` unless `on_reset` is set.
//
// Failure injection: every service (and every fake protocol function, see fake-protocols.h) can be
// made to fail:
//
//     fw.fail(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES, /*after*/ 2, /*times*/ 1);
//     fw.fail_when(fake::Call::HandleProtocol, EFI_UNSUPPORTED,
//                  [](const fake::CallContext &c) { return efi_guid_equal(c.guid, &SOME_GUID); });
//
// A failing call returns the status before touching any argument. `calls(Call)` counts every
// invocation, failed or not.
#pragma once

#include "efi.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

inline constexpr int kHaltExitCode = 134;
inline constexpr int kResetExitCode = 99;
inline constexpr uint64_t kHaltStallMicroseconds = 60'000'000;
inline constexpr uint64_t forever = UINT64_MAX;

// Every service and fake protocol function whose failure can be injected.
enum class Call : uint32_t {
    // boot services
    RaiseTPL, AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool, CreateEvent, SetTimer,
    WaitForEvent, SignalEvent, CloseEvent, CheckEvent, InstallProtocolInterface,
    ReinstallProtocolInterface, UninstallProtocolInterface, HandleProtocol, RegisterProtocolNotify,
    LocateHandle, LocateDevicePath, InstallConfigurationTable, LoadImage, StartImage, Exit, UnloadImage,
    ExitBootServices, GetNextMonotonicCount, Stall, SetWatchdogTimer, ConnectController,
    DisconnectController, OpenProtocol, CloseProtocol, OpenProtocolInformation, ProtocolsPerHandle,
    LocateHandleBuffer, LocateProtocol, InstallMultipleProtocolInterfaces,
    UninstallMultipleProtocolInterfaces, CalculateCrc32, CreateEventEx,
    // runtime services
    GetTime, SetTime, GetVariable, GetNextVariableName, SetVariable, GetNextHighMonotonicCount,
    QueryVariableInfo,
    // console
    ConOutReset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen,
    SetCursorPosition, EnableCursor, ConInReset, ReadKeyStroke,
    // fake protocols (fake-protocols.h)
    OpenVolume, FileOpen, FileClose, FileDelete, FileRead, FileWrite, FileGetPosition, FileSetPosition,
    FileGetInfo, FileSetInfo, FileFlush,
    BlockReset, BlockReadBlocks, BlockWriteBlocks, BlockFlushBlocks,
    LoadFile2,
    Tcg2GetCapability, Tcg2GetEventLog, Tcg2HashLogExtendEvent, Tcg2GetActivePcrBanks,
    CcGetCapability, CcGetEventLog, CcHashLogExtendEvent, CcMapPcrToMrIndex,
    RngGetInfo, RngGetRNG,
    GopQueryMode, GopSetMode, GopBlt,
    ConsoleControlGetMode, ConsoleControlSetMode,
    DevicePathToText,
    Count_
};
const char *call_name(Call c);

// What a failure predicate sees. Fields a call has no use for are zero / null.
struct CallContext {
    Call call{};
    uint64_t nth = 0;                // 0-based index of this call among calls of its kind
    uint64_t size = 0;               // pool bytes, pages, data size, buffer size, microseconds
    uint64_t address = 0;            // page address, LBA, position
    uint32_t memory_type = 0;        // pool / page memory type
    const EFI_GUID *guid = nullptr;  // protocol, vendor, table, information type
    const CHAR16 *name = nullptr;    // variable or file name
    EFI_HANDLE handle = nullptr;
};

// ------------------------------------------------------------------ ledger records
struct PoolBlock {
    void *ptr;
    size_t size;
    EFI_MEMORY_TYPE type;
    uint64_t serial;
};
// A pool block as it was at the moment it was freed (see Firmware::record_freed_pool).
struct FreedPoolBlock {
    void *ptr;
    EFI_MEMORY_TYPE type;
    std::vector<uint8_t> bytes;
};
struct PageRange {
    EFI_PHYSICAL_ADDRESS address;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
    uint64_t serial;
};

// ------------------------------------------------------------------ console
struct ConsoleChunk {
    int32_t attribute;      // attribute in force when the chunk was written
    std::u16string text;    // one OutputString call
};

struct Console {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto;   // first member: This points here
    SIMPLE_TEXT_OUTPUT_MODE mode;
    uint32_t columns = 80, rows = 25;        // of mode 0; mode 1 is 80x50
    std::u16string text;                     // everything written, as written
    std::vector<ConsoleChunk> chunks;
    std::vector<int32_t> attributes_set;     // every SetAttribute value, in order
    std::vector<bool> cursor_calls;          // every EnableCursor value, in order
    uint64_t clears = 0;

    std::string utf8() const;                // `text` as UTF-8
    void reset_record();                     // forget text/chunks/attribute/cursor records
};

// ------------------------------------------------------------------ device paths
// A device path built node by node; always terminated by an end node.
class DevicePath {
public:
    DevicePath();
    explicit DevicePath(const EFI_DEVICE_PATH_PROTOCOL *dp);   // copies up to and including the end node
    DevicePath &node(uint8_t type, uint8_t subtype, const void *payload = nullptr, size_t payload_size = 0);
    DevicePath &pci(uint8_t device, uint8_t function);
    DevicePath &acpi(uint32_t hid, uint32_t uid);
    // Hard drive node: GPT signature (MBR type 2, signature type 2).
    DevicePath &hard_drive(uint32_t partition, uint64_t start_lba, uint64_t size_lba, const EFI_GUID &partition_guid);
    DevicePath &vendor_media(const EFI_GUID &vendor, const void *data = nullptr, size_t size = 0);
    DevicePath &file(std::u16string_view path);
    DevicePath &append(const DevicePath &other);               // node list of `other` without its end
    EFI_DEVICE_PATH_PROTOCOL *get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
    const EFI_DEVICE_PATH_PROTOCOL *get() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
    operator EFI_DEVICE_PATH_PROTOCOL *() { return get(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }   // including the end node
    size_t size() const { return bytes_.size(); }
    bool operator==(const DevicePath &o) const { return bytes_ == o.bytes_; }

private:
    std::vector<uint8_t> bytes_;
};
// Size of a device path in bytes up to and including the first end-entire node (0 if malformed).
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp);

// ------------------------------------------------------------------ images
struct ImageSpec {
    const void *image_base = nullptr;       // copied by the fake when `copy_image` is set
    uint64_t image_size = 0;
    bool copy_image = false;
    std::u16string load_options;             // stored with its terminating NUL; LoadOptionsSize counts it
    bool has_load_options = false;           // false: LoadOptions null, LoadOptionsSize 0
    std::vector<uint8_t> raw_load_options;   // used instead of load_options when non-empty
    EFI_HANDLE device_handle = nullptr;
    std::optional<DevicePath> file_path;
    EFI_HANDLE parent = nullptr;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;   // what the default StartImage calls
};

struct LoadImageCall {
    BOOLEAN boot_policy;
    EFI_HANDLE parent;
    std::optional<DevicePath> device_path;   // copy of the argument, if not null
    std::vector<uint8_t> source;             // copy of SourceBuffer
    bool source_given;                       // SourceBuffer was not null
    EFI_HANDLE image;                        // the handle returned (null on failure)
    EFI_STATUS status;
};
struct StartImageCall {
    EFI_HANDLE image;
    EFI_STATUS status;
};
struct ExitCall {
    EFI_HANDLE image;
    EFI_STATUS status;
    std::u16string exit_data;
};

// ------------------------------------------------------------------ variables
struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};
#define FAKE_EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define FAKE_EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010u
#define FAKE_EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
#define FAKE_EFI_VARIABLE_APPEND_WRITE 0x00000040u

// ------------------------------------------------------------------ events
struct Event {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    std::optional<EFI_GUID> group;
    bool signaled = false;
    bool closed = false;
    EFI_TIMER_DELAY timer = TimerCancel;
    uint64_t trigger = 0;
};

// ------------------------------------------------------------------ the firmware
class Firmware {
public:
    Firmware();
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    // The tables handed to code under test.
    EFI_SYSTEM_TABLE *st;
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;
    // The image handle of the program under test: it carries a loaded image protocol (SystemTable
    // set, everything else null/0); adjust it through `loaded_image(fw.image)`.
    EFI_HANDLE image;

    void bind(EFI_SYSTEM_TABLE *&st_out, EFI_BOOT_SERVICES *&bs_out, EFI_RUNTIME_SERVICES *&rt_out) const {
        st_out = st;
        bs_out = bs;
        rt_out = rt;
    }

    // ---- failure injection
    void fail(Call call, EFI_STATUS status, uint64_t after = 0, uint64_t times = 1);
    void fail_when(Call call, EFI_STATUS status, std::function<bool(const CallContext &)> predicate,
                   uint64_t times = forever);
    void clear_failures();
    uint64_t calls(Call call) const;
    // With trace_calls set, every call whose failure can be injected is appended to call_trace in
    // the order made (off by default: long fuzz runs would grow it without end).
    bool trace_calls = false;
    std::vector<Call> call_trace;
    // Used by every fake function: counts the call and returns true (with *status) if it must fail.
    bool injected(CallContext ctx, EFI_STATUS *status);

    // ---- memory ledger
    std::vector<PoolBlock> live_pool() const;
    std::vector<PageRange> live_pages() const;
    const std::vector<std::string> &errors() const { return errors_; }
    void record_error(std::string message);      // also used by fake protocols
    void clear_errors() { errors_.clear(); }
    bool leak_free() const;                       // no live pool, no live pages, no errors
    std::string ledger_report() const;            // live blocks and errors, one per line
    bool is_pool(const void *p) const;            // p is a live pool block
    // A pool block the firmware hands out as a result (the caller frees it): in the ledger, not
    // counted as an AllocatePool call.
    void *pool_alloc(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
    bool is_page_range(EFI_PHYSICAL_ADDRESS a, uint64_t pages) const;   // exactly one live allocation
    bool fill_pages = true;                       // fill new pages with 0xAA
    // With record_freed_pool set, every successful FreePool appends the block's bytes, as they were
    // when it was freed, to freed_pool_blocks: a test sees that a secret was wiped first (off by
    // default: long fuzz runs would grow the record without end).
    bool record_freed_pool = false;
    std::vector<FreedPoolBlock> freed_pool_blocks;
    uint64_t pool_limit = UINT64_C(1) << 30;      // a single AllocatePool above this fails (OUT_OF_RESOURCES)
    uint32_t descriptor_size = 48;                // GetMemoryMap's DescriptorSize (larger than the record)
    uint64_t map_key() const { return map_key_; }

    // ---- handle database (the fake's own view; code under test uses bs)
    EFI_HANDLE new_handle();                                             // an empty, valid handle
    EFI_HANDLE install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);   // null: new handle
    void uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
    void *protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;      // null if not installed
    bool valid_handle(EFI_HANDLE handle) const;
    std::vector<EFI_HANDLE> handles() const;                             // live handles, oldest first
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
    // A handle with a copy of `path` installed as its device path protocol.
    EFI_HANDLE add_device(const DevicePath &path, EFI_HANDLE handle = nullptr);
    // Open records of OpenProtocol not yet closed by CloseProtocol.
    size_t open_count(EFI_HANDLE handle, const EFI_GUID &guid) const;

    // ---- images
    EFI_HANDLE make_image(const ImageSpec &spec);      // a handle with a loaded image protocol
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image(EFI_HANDLE image) const;
    // Set the image's load options (stored with the NUL; LoadOptionsSize counts it).
    void set_load_options(EFI_HANDLE image, std::u16string_view options);
    // Hooks. Defaults: LoadImage from a SourceBuffer makes an image handle if the buffer starts like a
    // PE image ("MZ", e_lfanew -> "PE\0\0"; else EFI_UNSUPPORTED): ImageBase a page-aligned copy,
    // DeviceHandle the handle whose device path is the longest prefix of DevicePath, FilePath the rest;
    // LoadImage from a device path alone gives EFI_NOT_FOUND (set the hook); StartImage calls the image's
    // entry point if it has one (see ImageSpec::entry / set_entry) and returns its status, else
    // EFI_SUCCESS; UnloadImage removes the image handle. Exit called from inside a started image
    // returns from that StartImage with the exit status; Exit of an image not started by the fake
    // returns EFI_INVALID_PARAMETER (recorded either way).
    std::function<EFI_STATUS(LoadImageCall &call, EFI_HANDLE *image)> on_load_image;
    std::function<EFI_STATUS(EFI_HANDLE image)> on_start_image;
    std::function<EFI_STATUS(EFI_HANDLE image)> on_unload_image;
    EFI_STATUS default_load_image(LoadImageCall &call, EFI_HANDLE *image);
    EFI_STATUS default_start_image(EFI_HANDLE image);
    EFI_STATUS default_unload_image(EFI_HANDLE image);
    void set_entry(EFI_HANDLE image, EFI_IMAGE_ENTRY_POINT entry);
    std::vector<LoadImageCall> load_image_calls;
    std::vector<StartImageCall> start_image_calls;
    std::vector<EFI_HANDLE> unload_image_calls;
    std::vector<ExitCall> exit_calls;

    // ---- configuration tables
    void *config_table(const EFI_GUID &guid) const;    // null if absent
    size_t config_table_count() const;

    // ---- variables
    void set_var(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
    void set_var(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::string_view data);
    void set_var_u16(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::u16string_view text);  // with NUL
    std::optional<Variable> var(std::u16string_view name, const EFI_GUID &guid) const;
    bool erase_var(std::u16string_view name, const EFI_GUID &guid);
    size_t var_count() const;
    void set_read_only(std::u16string_view name, const EFI_GUID &guid, bool ro = true);   // SetVariable: WRITE_PROTECTED
    // A firmware whose size answers lie: the next GetVariable calls that find this variable report
    // these sizes, one a call, in place of its true size. Everything else still follows the true
    // size: EFI_BUFFER_TOO_SMALL when the buffer cannot hold it, else its bytes copied (never past
    // the buffer given) and EFI_SUCCESS. Once the list is used up the answers are true again.
    void set_var_size_answers(std::u16string_view name, const EFI_GUID &guid, std::vector<uint64_t> sizes);
    uint64_t variable_store_size = 256 * 1024;         // names + data; beyond: EFI_OUT_OF_RESOURCES

    // ---- time, counters, stalls, watchdog, reset, exit boot services
    EFI_TIME time{2024, 5, 17, 12, 34, 56, 0, 0, 2047 /* EFI_UNSPECIFIED_TIMEZONE */, 0, 0};
    std::vector<uint64_t> stalls;                       // every Stall, microseconds
    uint64_t stalled_total() const;
    uint64_t monotonic_count = 0;                       // next GetNextMonotonicCount value
    uint32_t high_monotonic_count = 0;
    std::vector<uint64_t> watchdog_calls;               // SetWatchdogTimer timeouts
    bool boot_services_exited = false;
    std::function<void(EFI_RESET_TYPE, EFI_STATUS, std::vector<uint8_t>)> on_reset;

    // ---- consoles
    Console con_out, std_err;
    std::vector<EFI_INPUT_KEY> keys;                    // ReadKeyStroke consumes from the front
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
    std::string console_utf8() const { return con_out.utf8(); }
    [[noreturn]] void halt_dump_and_exit(int code) const;   // what a halting Stall does

    // ---- events and TPL
    std::vector<std::unique_ptr<Event>> events;
    std::vector<Event *> live_events() const;
    EFI_TPL tpl = TPL_APPLICATION;

    // ---- internals shared with the EFIAPI functions (not for tests)
    struct Impl;
    std::unique_ptr<Impl> impl;

private:
    friend struct Impl;
    EFI_SYSTEM_TABLE st_;
    EFI_BOOT_SERVICES bs_;
    EFI_RUNTIME_SERVICES rt_;
    std::vector<std::string> errors_;
    uint64_t map_key_ = 1;
};

// The Firmware now alive (null if none).
Firmware *current();

// Helpers for tests.
std::u16string u16(std::string_view ascii);             // widen ASCII/UTF-8 text (BMP only)
std::string utf8(std::u16string_view s);
uint32_t crc32(const void *data, size_t size);          // the UEFI CRC-32 (IEEE 802.3)

} // namespace fake

#include "fake-protocols.h"
