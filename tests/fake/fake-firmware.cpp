// The fake firmware: tables, memory with a ledger, handle database, variables, consoles, images.
#include "fake-firmware.h"

#pragma clang diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

namespace fake {

namespace {

// The services below are plain C functions that get no object argument, so they find their state
// through this pointer. The Firmware constructor sets it and the destructor clears it, which is
// why two Firmware objects cannot be alive together.
Firmware *g_current = nullptr;

// Ends the process for misuse of the fake itself, where no EFI status would tell the test what
// went wrong. Bad calls made by the code under test mostly return a status instead, and some also
// leave a message in record_error.
[[noreturn]] void die(const char *what) {
    fprintf(stderr, "fake firmware: %s\n", what);
    fflush(stderr);
    abort();
}

// Gives a service its Firmware. A service pointer kept and called after the object is destroyed
// ends here with a message instead of a null dereference.
Firmware &F() {
    if (!g_current)
        die("a firmware service was called with no fake::Firmware alive");
    return *g_current;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

[[maybe_unused]] std::string guid_text(const EFI_GUID &g) {
    char b[48];
    snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
             g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

// A byte comparison is enough because the GUID's fields (4 + 2 + 2 + 8 bytes) fill its 16 bytes
// without padding.
bool guid_eq(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

// Counts code units, so a surrogate pair counts as two. The string must be non-null and
// terminated; callers check for null first.
size_t strlen16(const CHAR16 *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// ------------------------------------------------------------------ page arena
// Reserved once per process below 4 GiB and kept inaccessible except where pages are allocated.
struct Arena {
    // The range is half open: end is the first address after the arena, so end - base is its size
    // in bytes.
    uint64_t base = 0, end = 0;
};

Arena &arena() {
    // The initialiser of a function-local static runs once, at the first call. The arena therefore
    // outlives every Firmware, and each Firmware has to give its pages back before the next one
    // starts.
    static Arena a = [] {
        Arena r;
        static const uint64_t bases[] = {0x10000000, 0x20000000, 0x30000000};
        // Sizes are tried from the largest down: 1.5 GiB, 1 GiB, then 512 MiB, each at every base
        // that leaves room for it. A process whose low addresses are partly taken still gets the
        // biggest arena that fits.
        for (uint64_t size : {UINT64_C(0x60000000), UINT64_C(0x40000000), UINT64_C(0x20000000)}) {
            for (uint64_t b : bases) {
                // Keeps the whole arena under 2 GiB. For example, 0x10000000 + 0x60000000 =
                // 0x70000000 passes, while base 0x20000000 with the same size ends at 0x80000000
                // and is skipped.
                if (b + size > 0x7fff0000)
                    continue;
                // PROT_NONE with MAP_NORESERVE claims addresses without claiming memory.
                // MAP_FIXED_NOREPLACE makes the call fail rather than replace an existing mapping;
                // a kernel that does not know the flag takes the address as a hint, so the result
                // is compared with the requested base and unmapped when it differs.
                void *p = mmap((void *)b, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                               -1, 0);
                if (p == (void *)b) {
                    r.base = b;
                    r.end = b + size;
                    return r;
                }
                if (p != MAP_FAILED)
                    munmap(p, size);
            }
        }
        die("cannot reserve the page arena below 4 GiB");
    }();
    return a;
}

// Opens the pages for use. The 0xAA fill exposes code that expects zeroed pages; without the fill
// they read as zero, because fresh anonymous memory is zero and arena_release drops old contents.
void arena_commit(uint64_t addr, uint64_t pages, bool fill) {
    size_t len = pages * EFI_PAGE_SIZE;
    if (mprotect((void *)addr, len, PROT_READ | PROT_WRITE) != 0)
        die("mprotect of arena pages failed");
    if (fill)
        memset((void *)addr, 0xAA, len);
}

void arena_release(uint64_t addr, uint64_t pages) {
    size_t len = pages * EFI_PAGE_SIZE;
    // Dropping the contents first returns the memory to the system; the protection change then
    // makes a later access to freed pages fault at the point of use instead of reading stale data.
    madvise((void *)addr, len, MADV_DONTNEED);
    mprotect((void *)addr, len, PROT_NONE);
}

// ------------------------------------------------------------------ device path walking
const EFI_DEVICE_PATH_PROTOCOL *dp_next(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    // The length is two little-endian bytes and is assembled byte by byte, since a node may start
    // at any address. It includes the 4-byte header, so adding it to the node's start gives the
    // next node.
    uint16_t len = (uint16_t)(dp->Length[0] | (dp->Length[1] << 8));
    return (const EFI_DEVICE_PATH_PROTOCOL *)((const uint8_t *)dp + len);
}
uint16_t dp_len(const EFI_DEVICE_PATH_PROTOCOL *dp) { return (uint16_t)(dp->Length[0] | (dp->Length[1] << 8)); }

// Upper bound for the two walks below. A path without an end node is given up as malformed after
// this many bytes instead of being followed without limit.
constexpr size_t kMaxDevicePath = 64 * 1024;

// Bytes before the first end node (of either kind); SIZE_MAX if malformed.
size_t dp_instance_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    size_t n = 0;
    while (n < kMaxDevicePath) {
        // A node is at least its 4-byte header. Without this check a length of 0 would keep the
        // walk on the same node forever.
        if (dp_len(dp) < 4)
            return SIZE_MAX;
        if (dp->Type == END_DEVICE_PATH_TYPE)
            return n;
        n += dp_len(dp);
        dp = dp_next(dp);
    }
    return SIZE_MAX;
}

} // namespace

// Size of the complete path with its final end node; nodes that only end one instance are walked
// over. Null and malformed paths both give 0. A path of one 12-byte ACPI node gives 12 + 4 = 16
// here, while dp_instance_size gives 12.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    if (!dp)
        return 0;
    size_t n = 0;
    while (n < kMaxDevicePath) {
        uint16_t len = dp_len(dp);
        if (len < 4)
            return 0;
        n += len;
        if (dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return n;
        dp = dp_next(dp);
    }
    return 0;
}

// ------------------------------------------------------------------ helpers
uint32_t crc32(const void *data, size_t size) {
    // The 256 remainders are computed once, bit by bit, and then used a byte at a time. This is
    // the reflected CRC-32 that UEFI table headers carry: the nine bytes "123456789" give
    // 0xCBF43926, and empty input gives 0.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Decodes UTF-8 by the lead byte. A stray byte, or a sequence cut off by the end of the string,
// becomes U+FFFD and consumes one byte, so the loop goes forward in every case. The bytes E2 82 AC
// give 0x2000 | 0x80 | 0x2C = 0x20AC.
std::u16string u16(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f);
            n = 2;
        } else if ((c & 0xf0) == 0xe0 && i + 2 < s.size()) {
            cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
            n = 3;
        } else if ((c & 0xf8) == 0xf0 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
            n = 4;
        } else {
            cp = 0xfffd;
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600
            // after the subtraction; its upper ten bits 0x3D give 0xD83D and its lower ten bits
            // 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back((char16_t)(0xd800 | (cp >> 10)));
            out.push_back((char16_t)(0xdc00 | (cp & 0x3ff)));
        } else
            out.push_back((char16_t)cp);
    }
    return out;
}

// The reverse of u16, used to read recorded console text. It accepts any sequence of code units,
// including ones that are not well-formed UTF-16.
std::string utf8(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t cp = s[i];
        // A high surrogate is joined only with a low one that directly follows it, and the extra
        // increment skips that second unit. A lone surrogate goes on as an ordinary value and
        // takes the three-byte form, for example 0xD800 as ED A0 80.
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            i++;
        }
        if (cp < 0x80)
            out.push_back((char)cp);
        else if (cp < 0x800) {
            out.push_back((char)(0xc0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xe0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back((char)(0x80 | (cp & 0x3f)));
        } else {
            out.push_back((char)(0xf0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back((char)(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

Firmware *current() { return g_current; }

const char *call_name(Call c) {
    // Indexed by the value of the Call enumerator, so the names must stand in the order of the
    // enum. The assertion below catches a missing or extra name but not two that are swapped.
    static const char *const names[] = {
        "RaiseTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer",
        "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
        "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol", "RegisterProtocolNotify",
        "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage", "Exit",
        "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController",
        "DisconnectController", "OpenProtocol", "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle",
        "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
        "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CreateEventEx", "GetTime", "SetTime", "GetVariable",
        "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "QueryVariableInfo", "ConOutReset",
        "OutputString", "TestString", "QueryMode", "SetMode", "SetAttribute", "ClearScreen", "SetCursorPosition",
        "EnableCursor", "ConInReset", "ReadKeyStroke", "OpenVolume", "FileOpen", "FileClose", "FileDelete", "FileRead",
        "FileWrite", "FileGetPosition", "FileSetPosition", "FileGetInfo", "FileSetInfo", "FileFlush", "BlockReset",
        "BlockReadBlocks", "BlockWriteBlocks", "BlockFlushBlocks", "LoadFile2", "Tcg2GetCapability", "Tcg2GetEventLog",
        "Tcg2HashLogExtendEvent", "Tcg2GetActivePcrBanks", "CcGetCapability", "CcGetEventLog", "CcHashLogExtendEvent",
        "CcMapPcrToMrIndex", "RngGetInfo", "RngGetRNG", "GopQueryMode", "GopSetMode", "GopBlt", "ConsoleControlGetMode",
        "ConsoleControlSetMode", "DevicePathToText",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Call::Count_);
    return (size_t)c < (size_t)Call::Count_ ? names[(size_t)c] : "?";
}

// ------------------------------------------------------------------ DevicePath
DevicePath::DevicePath() { bytes_ = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Copies the whole path with its end node and keeps no pointer to the source. That bytes_ ends
// with a 4-byte end node is the invariant node() and append() rely on when they insert at end() -
// 4.
DevicePath::DevicePath(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    size_t n = device_path_size(dp);
    if (n == 0)
        die("DevicePath: malformed device path");
    bytes_.assign((const uint8_t *)dp, (const uint8_t *)dp + n);
}

// Builds the node apart and inserts it before the trailing end node, so chained calls add nodes in
// reading order and the path is complete after each call.
DevicePath &DevicePath::node(uint8_t type, uint8_t subtype, const void *payload, size_t payload_size) {
    size_t len = 4 + payload_size;
    // The length field has 16 bits and counts the 4-byte header, which leaves at most 65531 bytes
    // of payload.
    if (len > 0xffff)
        die("DevicePath: node too large");
    std::vector<uint8_t> n = {type, subtype, (uint8_t)(len & 0xff), (uint8_t)(len >> 8)};
    if (payload_size)
        n.insert(n.end(), (const uint8_t *)payload, (const uint8_t *)payload + payload_size);
    bytes_.insert(bytes_.end() - 4, n.begin(), n.end());
    return *this;
}

DevicePath &DevicePath::pci(uint8_t device, uint8_t function) {
    // The function number comes before the device number in a PCI node, the reverse of this
    // method's parameters.
    uint8_t p[2] = {function, device};
    return node(HARDWARE_DEVICE_PATH, 0x01, p, 2);
}

DevicePath &DevicePath::acpi(uint32_t hid, uint32_t uid) {
    uint8_t p[8];
    memcpy(p, &hid, 4);
    memcpy(p + 4, &uid, 4);
    return node(ACPI_DEVICE_PATH, 0x01, p, 8);
}

DevicePath &DevicePath::hard_drive(uint32_t partition, uint64_t start_lba, uint64_t size_lba, const EFI_GUID &guid) {
    // The payload is packed: partition number at 0, first block at 4, block count at 12, signature
    // at 20, then the two type bytes at 36 and 37. The 64-bit start value sits on a 4-byte
    // boundary, hence memcpy instead of a store through a pointer. With its header the node has 42
    // bytes.
    uint8_t p[38] = {};
    memcpy(p, &partition, 4);
    memcpy(p + 4, &start_lba, 8);
    memcpy(p + 12, &size_lba, 8);
    memcpy(p + 20, &guid, 16);
    p[36] = 0x02; // GPT
    p[37] = 0x02; // GUID signature
    return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p, sizeof p);
}

DevicePath &DevicePath::vendor_media(const EFI_GUID &vendor, const void *data, size_t size) {
    std::vector<uint8_t> p((const uint8_t *)&vendor, (const uint8_t *)&vendor + 16);
    if (size)
        p.insert(p.end(), (const uint8_t *)data, (const uint8_t *)data + size);
    return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, p.data(), p.size());
}

DevicePath &DevicePath::file(std::u16string_view path) {
    std::u16string s(path);
    // The terminating 0 belongs to the payload. A path of 4 characters therefore gives 5 * 2 = 10
    // bytes and a 14-byte node.
    s.push_back(0);
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, s.data(), s.size() * 2);
}

DevicePath &DevicePath::append(const DevicePath &other) {
    // Leaves out the other path's end node and inserts in front of this one's, so the result still
    // has exactly one at its end.
    bytes_.insert(bytes_.end() - 4, other.bytes_.begin(), other.bytes_.end() - 4);
    return *this;
}

// ------------------------------------------------------------------ Console
std::string Console::utf8() const { return fake::utf8(text); }

// Forgets what was recorded but leaves the screen state (mode, size, cursor, colour) alone, so a
// test can look at one step of a longer run.
void Console::reset_record() {
    text.clear();
    chunks.clear();
    attributes_set.clear();
    cursor_calls.clear();
    clears = 0;
}

// ------------------------------------------------------------------ internal state
struct OpenRec {
    EFI_HANDLE agent, controller;
    uint32_t attributes;
    uint32_t count;
};
// One protocol on a handle. The GUID pointer leads into Impl::guids, so it stays valid after the
// caller's GUID is gone, which ProtocolsPerHandle needs.
struct ProtoRec {
    const EFI_GUID *guid; // interned
    void *iface;
    std::vector<OpenRec> opens;
};
// An EFI_HANDLE is the address of such a record. Dead records stay in handle_store, so the address
// is not given to a later handle and a stale one is still recognised as invalid.
struct HandleRec {
    bool alive = true;
    std::vector<ProtoRec> protos;
    // The result points into protos and is no longer valid once a protocol is added to or removed
    // from the handle.
    ProtoRec *find(const EFI_GUID &g) {
        for (auto &p : protos)
            if (guid_eq(*p.guid, g))
                return &p;
        return nullptr;
    }
};

// What stands behind a loaded image. The protocol structure li points into options, file_path and
// copy of the same record, so a record must not be moved; it is kept on the heap and owned by a
// unique_ptr.
struct ImageRec {
    EFI_LOADED_IMAGE_PROTOCOL li{};
    std::vector<uint8_t> options;
    std::optional<DevicePath> file_path;
    std::optional<DevicePath> full_path; // loaded image device path
    struct FreeDeleter {
        // The copy comes from aligned_alloc, so it has to go back through free and not through
        // delete.
        void operator()(uint8_t *p) const { free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> copy;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    bool started = false;
    // Set while StartImage runs the image and null otherwise. bs_exit jumps through it, and its
    // being null is how Exit recognises an image that is not running.
    jmp_buf *exit_jump = nullptr;
    EFI_STATUS exit_status = EFI_SUCCESS;
    std::u16string exit_data;
};

// One request to make a service fail. Rules with a predicate decide from the call's arguments;
// rules without one let `after` calls pass. In both kinds, fired stops the rule after `times`
// failures.
struct FailRule {
    Call call;
    EFI_STATUS status;
    uint64_t after, times;
    std::function<bool(const CallContext &)> pred;
    uint64_t seen = 0, fired = 0;
};

struct VarRec {
    EFI_GUID guid;
    std::u16string name;
    Variable v;
    bool read_only = false;
    std::vector<uint64_t> size_answers;   // see Firmware::set_var_size_answers
    // Index of the next entry of size_answers to hand out. Once all are used, GetVariable reports
    // the real size again.
    size_t answered = 0;
};

// An allocator for node containers that keeps the nodes it is given back and hands them out
// again: once a container has been as large as it gets, inserting and erasing allocate nothing.
template <typename U> struct RecyclingAllocator {
    using value_type = U;
    RecyclingAllocator() = default;
    template <typename V> RecyclingAllocator(const RecyclingAllocator<V> &) {}
    // Only single nodes are recycled; a request for several elements goes straight to operator
    // new. The spare list runs through the nodes themselves: the first bytes of a spare node hold
    // the address of the next one, so the list needs no memory of its own.
    U *allocate(size_t n) {
        void *&head = spare();
        if (n == 1 && head) {
            void *p = head;
            head = *static_cast<void **>(p);
            return static_cast<U *>(p);
        }
        return static_cast<U *>(::operator new(n * sizeof(U)));
    }
    void deallocate(U *p, size_t n) {
        // Mirrors allocate: arrays go back to operator delete, single nodes become the new head of
        // the spare list. Recycled nodes are not returned to the heap.
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        *reinterpret_cast<void **>(p) = spare();
        spare() = p;
    }
    // All instances are interchangeable, because the spare list belongs to the type and not to the
    // object. A container may therefore free nodes that another one allocated.
    template <typename V> bool operator==(const RecyclingAllocator<V> &) const { return true; }

private:
    // A spare node must have room for the link to the next one.
    static_assert(sizeof(U) >= sizeof(void *));
    // One list head per element type for the whole process, zero-initialised, with no locking.
    static void *&spare() {
        static void *head;
        return head;
    }
};

// Addresses freed lately, so that a second free can be told from a stray pointer. An address
// leaves when it is handed out again (it is live once more) or once kKeep later frees have passed.
// The record allocates nothing once it is full: in a fuzzer's long run an input that allocates
// more than it frees is run again under the leak checker, which is most of a run's cost.
template <typename T> class RecentlyFreed {
public:
    // The nodes of a full record, made up front (they wait in the allocator's spares).
    RecentlyFreed() {
        // 1025 distinct dummy keys force that many nodes into being, and clear() hands them to the
        // spare list. The order ring and the counters have not been touched, so the record still
        // starts empty.
        for (size_t i = 1; i <= kKeep + 1; i++)
            freed_.emplace((T)(uintptr_t)i, 0);
        freed_.clear();
    }
    // Notes one free in two places: the map answers contains(), and the ring remembers the order
    // so that the oldest entry can leave. The map holds the serial of the latest free of each
    // address.
    void add(T a) {
        uint64_t serial = ++serial_;
        if (count_ == kKeep) {
            auto [old, old_serial] = order_[first_];
            first_ = (first_ + 1) % kKeep;
            count_--;
            auto it = freed_.find(old);
            // The address may have been freed again after the ring entry that is leaving. If it
            // was freed with serial 1, reused, and freed with serial 9, the map holds 9; entry 1
            // then leaves the ring without removing the address, which stays until entry 9 goes.
            if (it != freed_.end() && it->second == old_serial)   // not freed again since
                freed_.erase(it);
        }
        freed_[a] = serial;
        // Writes behind the newest entry, wrapping round. In a full ring with first_ 0, the
        // eviction above makes it first_ 1 and count_ 1023, so the index is (1 + 1023) % 1024 = 0,
        // the slot just vacated.
        order_[(first_ + count_++) % kKeep] = {a, serial};
    }
    // Takes the address out of the map only. Its ring entry stays and is ignored when it leaves,
    // because the map no longer holds that serial.
    void reused(T a) { freed_.erase(a); }
    bool contains(T a) const { return freed_.count(a) != 0; }

private:
    static constexpr size_t kKeep = 1024;
    // address -> serial of its last free
    std::map<T, uint64_t, std::less<T>, RecyclingAllocator<std::pair<const T, uint64_t>>> freed_;
    std::array<std::pair<T, uint64_t>, kKeep> order_{};   // frees, oldest at first_
    size_t first_ = 0, count_ = 0;
    uint64_t serial_ = 0;
};

// The state behind the services: handles, images, the allocation ledger, failure rules,
// configuration tables and variables. The free functions reach it through Firmware::impl, which
// the two entry macros bind to the name I.
struct Firmware::Impl {
    Firmware &fw;
    explicit Impl(Firmware &f) : fw(f) {}

    std::vector<std::unique_ptr<HandleRec>> handle_store;
    std::vector<HandleRec *> handle_order; // creation order, dead ones included
    // Finds a record by address without dereferencing the address, so any garbage value can be
    // passed as a handle and is simply not found.
    std::unordered_map<const void *, HandleRec *> by_ptr;
    // A deque does not move its elements when it grows at the end, so the addresses handed out by
    // intern() and add_device() stay valid.
    std::deque<EFI_GUID> guids;
    std::deque<DevicePath> device_paths;
    std::map<EFI_HANDLE, std::unique_ptr<ImageRec>> images;

    // The ledger of live pool blocks, keyed by start address. What is left here and in pages at
    // the end of a test is what leak_free() reports.
    std::map<void *, PoolBlock> pool;
    RecentlyFreed<void *> freed_pool;
    // Keyed by the address of the first page. The order matters: the page search, the containment
    // test in FreePages and the memory map all depend on walking allocations by address.
    std::map<uint64_t, PageRange> pages;
    RecentlyFreed<uint64_t> freed_pages;
    // Numbers pool blocks and page ranges from one counter, so the reports can list allocations in
    // the order they were made.
    uint64_t serial = 0;

    std::vector<FailRule> rules;
    std::array<uint64_t, (size_t)Call::Count_> counts{};

    // The system table points straight at this vector's storage. A change that may add, remove or
    // move entries has to be followed by publish_tables().
    std::vector<EFI_CONFIGURATION_TABLE> tables;
    std::vector<VarRec> vars;
    // Each registration needs a distinct address to serve as its key; the int behind it carries no
    // information.
    std::vector<std::unique_ptr<int>> registrations;

    // Returns the one stored copy of a GUID, adding it at first sight. Entries are not removed, so
    // the pointer is good for as long as the Firmware lives.
    const EFI_GUID *intern(const EFI_GUID &g) {
        for (auto &x : guids)
            if (guid_eq(x, g))
                return &x;
        guids.push_back(g);
        return &guids.back();
    }
    HandleRec *handle(EFI_HANDLE h) const {
        auto it = by_ptr.find(h);
        return it != by_ptr.end() && it->second->alive ? it->second : nullptr;
    }
    // The new record has no protocol yet. A caller has to add one straight away, since a handle is
    // meant to live only as long as it carries a protocol.
    HandleRec *create_handle() {
        handle_store.push_back(std::make_unique<HandleRec>());
        HandleRec *r = handle_store.back().get();
        handle_order.push_back(r);
        by_ptr[r] = r;
        return r;
    }
    // Ends a handle that has lost its last protocol. If it was an image, its ImageRec is destroyed
    // too, with the load options and the image copy, so pointers to them must not be used
    // afterwards.
    void maybe_retire(HandleRec *r) {
        if (r->protos.empty()) {
            r->alive = false;
            images.erase((EFI_HANDLE)r);
        }
    }
    // Lists the live handles that carry the protocol, or all live handles when g is null. The
    // creation order makes searches repeatable and decides which interface LocateProtocol returns.
    std::vector<HandleRec *> live_with(const EFI_GUID *g) const {
        std::vector<HandleRec *> v;
        for (HandleRec *r : handle_order)
            if (r->alive && (!g || r->find(*g)))
                v.push_back(r);
        return v;
    }

    // Changes the memory map key. It runs after every allocation and free, so a key read before
    // one of them no longer lets ExitBootServices succeed.
    void touch_map() { fw.map_key_++; }

    void update_crc(EFI_TABLE_HEADER *h) {
        // The checksum is defined over the header with this field at 0, so the old value has to be
        // cleared before computing.
        h->CRC32 = 0;
        h->CRC32 = crc32(h, h->HeaderSize);
    }
    // Copies count and address anew because the vector may have moved, then renews the checksum,
    // which covers both fields.
    void publish_tables() {
        fw.st_.NumberOfTableEntries = tables.size();
        fw.st_.ConfigurationTable = tables.empty() ? nullptr : tables.data();
        update_crc(&fw.st_.Hdr);
    }

    // The result points into the vars vector and is good only until a variable is added or erased.
    VarRec *find_var(std::u16string_view name, const EFI_GUID &g) {
        for (auto &v : vars)
            if (v.name == name && guid_eq(v.guid, g))
                return &v;
        return nullptr;
    }
    // Counts each name in bytes with its terminating 0, plus the data. A variable with a
    // 4-character name and 3 bytes of data uses 5 * 2 + 3 = 13 bytes.
    uint64_t var_usage() const {
        uint64_t n = 0;
        for (auto &v : vars)
            n += (v.name.size() + 1) * 2 + v.v.data.size();
        return n;
    }
    // Once boot services have ended, variables without the runtime attribute are treated as absent
    // by reads, enumeration and writes.
    bool var_visible(const VarRec &v) const {
        return !fw.boot_services_exited || (v.v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
    }

    // Page search: the highest free range of `n` pages ending at or below `top` (exclusive).
    bool find_pages(uint64_t n, uint64_t top, uint64_t *out) {
        Arena &a = arena();
        // Rounds the limit down to a page boundary, so that the range found is aligned. A top of
        // 0x20001800 becomes 0x20001000.
        top = std::min(top, a.end) & ~(uint64_t)(EFI_PAGE_SIZE - 1);
        uint64_t len = n * EFI_PAGE_SIZE;
        uint64_t gap_end = a.end;
        // Visits the gaps between allocations from the highest down; the last round, at rend(),
        // looks at the gap above the arena's base. With one page in use at 0x6FFFF000 and the
        // arena ending at 0x70000000, a request for 2 pages finds nothing above it and gets
        // 0x6FFFD000.
        for (auto it = pages.rbegin();; ++it) {
            uint64_t gap_start = it == pages.rend() ? a.base : it->first + it->second.pages * EFI_PAGE_SIZE;
            uint64_t e = std::min(gap_end, top);
            // The first comparison has to come before the subtraction: when top lies below this
            // gap, e is less than gap_start and the unsigned difference would wrap to a huge
            // length.
            if (e >= gap_start && e - gap_start >= len) {
                *out = e - len;
                return true;
            }
            if (it == pages.rend())
                return false;
            gap_end = it->first;
            // The allocation just passed begins at the arena's base, so there is no gap below it.
            if (gap_end <= a.base)
                return false;
        }
    }
    // Tells whether n pages at exactly this address are inside the arena and unused.
    bool range_free(uint64_t addr, uint64_t n) {
        Arena &a = arena();
        uint64_t len = n * EFI_PAGE_SIZE;
        // Compares the length with the room left instead of computing addr + len, which might wrap
        // for an address near the top of the address space.
        if (addr < a.base || addr >= a.end || len > a.end - addr)
            return false;
        for (auto &[start, r] : pages) {
            uint64_t e = start + r.pages * EFI_PAGE_SIZE;
            // Overlap test for half-open ranges: an allocation that ends where the requested one
            // starts does not collide with it.
            if (start < addr + len && addr < e)
                return false;
        }
        return true;
    }

    // Finds the handle whose device path is the longest prefix of the given one, comparing without
    // end nodes. On success *path is advanced to what the match left over, such as the file node
    // or just the end node; on failure neither output is touched.
    EFI_STATUS locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
        const EFI_DEVICE_PATH_PROTOCOL *src = *path;
        size_t src_size = dp_instance_size(src);
        if (src_size == SIZE_MAX)
            return EFI_INVALID_PARAMETER;
        HandleRec *best = nullptr;
        size_t best_size = 0;
        for (HandleRec *r : live_with(protocol)) {
            ProtoRec *dpr = r->find(EFI_DEVICE_PATH_PROTOCOL_GUID);
            if (!dpr || !dpr->iface)
                continue;
            const EFI_DEVICE_PATH_PROTOCOL *hp = (const EFI_DEVICE_PATH_PROTOCOL *)dpr->iface;
            size_t hs = dp_instance_size(hp);
            if (hs == SIZE_MAX || hs > src_size || memcmp(hp, src, hs) != 0)
                continue;
            // The strict comparison keeps the handle created first when two match equally well.
            // The test of best is needed for a handle whose path is only an end node: it matches
            // with length 0.
            if (!best || hs > best_size) {
                best = r;
                best_size = hs;
            }
        }
        if (!best)
            return EFI_NOT_FOUND;
        *device = (EFI_HANDLE)best;
        *path = (EFI_DEVICE_PATH_PROTOCOL *)((const uint8_t *)src + best_size);
        return EFI_SUCCESS;
    }

    // Looks for a live handle that already has the same path, comparing the nodes before the first
    // end node. A malformed path counts as not taken.
    bool device_path_taken(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        size_t s = dp_instance_size(dp);
        if (s == SIZE_MAX)
            return false;
        for (HandleRec *r : live_with(&EFI_DEVICE_PATH_PROTOCOL_GUID)) {
            const EFI_DEVICE_PATH_PROTOCOL *hp = (const EFI_DEVICE_PATH_PROTOCOL *)r->find(EFI_DEVICE_PATH_PROTOCOL_GUID)->iface;
            if (hp && dp_instance_size(hp) == s && memcmp(hp, dp, s) == 0)
                return true;
        }
        return false;
    }

    // Adds a protocol to the given handle, or to a new one when *where is null. All checks come
    // before the first change, so a refusal leaves the handle as it was.
    EFI_STATUS install_one(EFI_HANDLE *where, const EFI_GUID *g, void *iface) {
        HandleRec *r;
        if (*where) {
            r = handle(*where);
            if (!r)
                return EFI_INVALID_PARAMETER;
            if (r->find(*g))
                return EFI_INVALID_PARAMETER;
        } else {
            r = create_handle();
            *where = (EFI_HANDLE)r;
        }
        r->protos.push_back(ProtoRec{intern(*g), iface, {}});
        return EFI_SUCCESS;
    }

    // The interface pointer has to match as well as the GUID. Recorded opens do not stop the
    // removal, and taking away the last protocol ends the handle.
    EFI_STATUS uninstall_one(EFI_HANDLE handle, const EFI_GUID *g, void *iface) {
        HandleRec *r = this->handle(handle);
        if (!r)
            return EFI_INVALID_PARAMETER;
        for (size_t i = 0; i < r->protos.size(); i++)
            if (guid_eq(*r->protos[i].guid, *g) && r->protos[i].iface == iface) {
                r->protos.erase(r->protos.begin() + (ptrdiff_t)i);
                maybe_retire(r);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }

    // The allocation behind AllocatePool, the services that return a buffer, and
    // Firmware::pool_alloc. It skips call counting and failure injection but enters the block in
    // the ledger, so whoever receives such a buffer has to free it like any other pool block.
    void *pool_alloc_internal(size_t size, EFI_MEMORY_TYPE type) {
        void *p = nullptr;
        // A request for 0 bytes still allocates one, so that it gets an address of its own to free
        // later; the ledger records the requested 0.
        if (posix_memalign(&p, 16, size ? size : 1) != 0)
            return nullptr;
        memset(p, 0xAA, size ? size : 1);
        pool[p] = PoolBlock{p, size, type, ++serial};
        // The C library may hand out an address that was freed before. It is live now, so its next
        // free must not be taken for a second one.
        freed_pool.reused(p);
        touch_map();
        return p;
    }
};

// ------------------------------------------------------------------ failure injection
void Firmware::fail(Call call, EFI_STATUS status, uint64_t after, uint64_t times) {
    // Lets `after` calls pass and fails the next `times` ones. With after 2 and times 1, the third
    // call made after this line fails and the fourth works again.
    impl->rules.push_back(FailRule{call, status, after, times, nullptr});
}

void Firmware::fail_when(Call call, EFI_STATUS status, std::function<bool(const CallContext &)> predicate, uint64_t times) {
    // The predicate sees the arguments and the running number of each call to this service and
    // decides each time; only `times` limits it.
    impl->rules.push_back(FailRule{call, status, 0, times, std::move(predicate)});
}

// Removes the rules but not the call counters, which go on counting from the start of the
// Firmware.
void Firmware::clear_failures() { impl->rules.clear(); }

uint64_t Firmware::calls(Call call) const { return impl->counts[(size_t)call]; }

// Counts the call and decides whether a rule makes it fail. Failed calls are counted and traced
// too, and nth is the zero-based number of this call among calls to the same service.
bool Firmware::injected(CallContext ctx, EFI_STATUS *status) {
    ctx.nth = impl->counts[(size_t)ctx.call]++;
    if (trace_calls)
        call_trace.push_back(ctx.call);
    // The first rule that fires wins. Rules after it do not see this call, so their count of
    // passed calls does not advance.
    for (auto &r : impl->rules) {
        if (r.call != ctx.call || r.fired >= r.times)
            continue;
        bool fire;
        if (r.pred)
            fire = r.pred(ctx);
        else
            fire = r.seen++ >= r.after;
        if (fire) {
            r.fired++;
            *status = r.status;
            return true;
        }
    }
    return false;
}

namespace {

// Entry of every boot service: count, check the boot-services state, inject.
bool enter_bs(Firmware &f, CallContext ctx, EFI_STATUS *st) {
    // Only notes the mistake. The service is carried out as usual, so a test sees everything the
    // caller did after ExitBootServices and finds the message in the error list.
    if (f.boot_services_exited)
        f.record_error(std::string(call_name(ctx.call)) + " called after ExitBootServices");
    return f.injected(ctx, st);
}
bool enter(Firmware &f, CallContext ctx, EFI_STATUS *st) { return f.injected(ctx, st); }

#define ENTER_BS(...)                                                                                                   \
    Firmware &f = F();                                                                                                 \
    Firmware::Impl &I = *f.impl;                                                                                       \
    (void)I;                                                                                                           \
    {                                                                                                                  \
        EFI_STATUS inj_;                                                                                               \
        if (enter_bs(f, CallContext{__VA_ARGS__}, &inj_))                                                              \
            return inj_;                                                                                               \
    }
// The same opening without the check for ended boot services, for the runtime services and the
// consoles.
#define ENTER(...)                                                                                                      \
    Firmware &f = F();                                                                                                 \
    Firmware::Impl &I = *f.impl;                                                                                       \
    (void)I;                                                                                                           \
    {                                                                                                                  \
        EFI_STATUS inj_;                                                                                               \
        if (enter(f, CallContext{__VA_ARGS__}, &inj_))                                                                 \
            return inj_;                                                                                               \
    }

// Accepts the ranges reserved for vendors and loaders and the standard types, except those that
// describe memory nobody has allocated or that the allocator does not hand out.
bool valid_memory_type(uint32_t t) {
    if (t >= 0x70000000u)
        return true; // OEM and OS ranges
    return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory &&
           t != EfiUnacceptedMemoryType;
}

// ------------------------------------------------------------------ boot services: TPL, memory
EFI_TPL EFIAPI bs_raise_tpl(EFI_TPL tpl) {
    Firmware &f = F();
    // Counted by hand: this service returns a TPL and not a status, so the entry macro, which may
    // return an injected status, cannot be used.
    f.impl->counts[(size_t)Call::RaiseTPL]++;
    EFI_TPL old = f.tpl;
    if (tpl < old)
        f.record_error("RaiseTPL to a lower TPL");
    f.tpl = tpl;
    return old;
}

void EFIAPI bs_restore_tpl(EFI_TPL tpl) {
    Firmware &f = F();
    // RestoreTPL may only lower the level or keep it. As in RaiseTPL, a wrong call is recorded and
    // then carried out.
    if (tpl > f.tpl)
        f.record_error("RestoreTPL to a higher TPL");
    f.tpl = tpl;
}

EFI_STATUS EFIAPI bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mtype, UINTN n, EFI_PHYSICAL_ADDRESS *mem) {
    ENTER_BS(Call::AllocatePages, 0, n, mem ? *mem : 0, mtype)
    if (!mem || type >= MaxAllocateType || !valid_memory_type(mtype))
        return EFI_INVALID_PARAMETER;
    if (n == 0)
        return EFI_INVALID_PARAMETER;
    Arena &a = arena();
    // Bounding n by the arena's page count here means that n * EFI_PAGE_SIZE cannot overflow in
    // the searches that follow.
    if (n > (a.end - a.base) / EFI_PAGE_SIZE)
        return EFI_OUT_OF_RESOURCES;
    uint64_t addr = 0;
    switch (type) {
    case AllocateAnyPages:
        // Pages come from the top of the arena downwards, so without a limit the highest gap that
        // is big enough is used.
        if (!I.find_pages(n, UINT64_MAX, &addr))
            return EFI_OUT_OF_RESOURCES;
        break;
    case AllocateMaxAddress:
        // An all-ones limit means any address.
        if (*mem == UINT64_MAX) {
            // Handled apart because the general case adds 1 to the limit, and an all-ones value
            // would wrap to 0.
            if (!I.find_pages(n, UINT64_MAX, &addr))
                return EFI_OUT_OF_RESOURCES;
            break;
        }
        // The caller's limit is the last usable address, and adding 1 makes it the exclusive top
        // that find_pages takes. A limit below the whole arena gives EFI_NOT_FOUND; one that
        // leaves too little free room gives EFI_OUT_OF_RESOURCES.
        if (*mem + 1 < a.base + n * EFI_PAGE_SIZE || !I.find_pages(n, *mem + 1, &addr))
            return *mem + 1 < a.base ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
        break;
    case AllocateAddress:
        // A fixed address must be page aligned and the whole range unused; there is no fallback to
        // another place.
        if ((*mem & (EFI_PAGE_SIZE - 1)) || !I.range_free(*mem, n))
            return EFI_NOT_FOUND;
        addr = *mem;
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    // The pages are made accessible first, then entered in the ledger and taken off the list of
    // recent frees, so that freeing them later is not reported as a second free.
    arena_commit(addr, n, f.fill_pages);
    I.pages[addr] = PageRange{addr, n, mtype, ++I.serial};
    I.freed_pages.reused(addr);
    I.touch_map();
    *mem = addr;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN n) {
    ENTER_BS(Call::FreePages, 0, n, addr)
    if (addr & (EFI_PAGE_SIZE - 1)) {
        f.record_error("FreePages(" + hex(addr) + ", " + std::to_string(n) + "): address not page aligned");
        return EFI_INVALID_PARAMETER;
    }
    // The firmware frees any page range that lies inside one allocation: the rest stays allocated.
    auto it = I.pages.upper_bound(addr);
    // upper_bound gives the first allocation that starts above addr, so the one that may contain
    // addr is its predecessor. If there is no predecessor, the iterator stays on an allocation
    // above addr and the test below fails.
    if (it != I.pages.begin())
        --it;
    // The range must be non-empty and lie within one allocation; a range across two adjacent
    // allocations is refused. The last condition rejects a range whose end wraps round to at or
    // below its start.
    bool inside = it != I.pages.end() && it->second.address <= addr && n > 0 &&
                  addr + n * EFI_PAGE_SIZE <= it->second.address + it->second.pages * EFI_PAGE_SIZE &&
                  addr + n * EFI_PAGE_SIZE > addr;
    if (!inside) {
        // The recent frees only improve the message, telling a repeated free from a stray address.
        // The call fails with the same status either way.
        bool was = I.freed_pages.contains(addr);
        f.record_error("FreePages(" + hex(addr) + ", " + std::to_string(n) + "): " +
                       (was ? "already freed" : "not inside one page allocation"));
        return EFI_NOT_FOUND;
    }
    // Copied because the entry is erased next. What remains on either side goes back in with the
    // old type and serial. Freeing 2 pages at 0x20003000 out of 10 at 0x20000000 leaves 3 pages at
    // 0x20000000 and 5 at 0x20005000.
    PageRange whole = it->second;
    I.pages.erase(it);
    if (addr > whole.address)
        I.pages[whole.address] = PageRange{whole.address, (addr - whole.address) / EFI_PAGE_SIZE, whole.type, whole.serial};
    uint64_t end = addr + n * EFI_PAGE_SIZE, whole_end = whole.address + whole.pages * EFI_PAGE_SIZE;
    if (end < whole_end)
        I.pages[end] = PageRange{end, (whole_end - end) / EFI_PAGE_SIZE, whole.type, whole.serial};
    arena_release(addr, n);
    // Only the first address of the freed range is remembered, so a second free is named as such
    // when it starts at the same address.
    I.freed_pages.add(addr);
    I.touch_map();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize, uint32_t *dver) {
    ENTER_BS(Call::GetMemoryMap, 0, size ? *size : 0)
    if (!size)
        return EFI_INVALID_PARAMETER;
    Arena &a = arena();
    std::vector<EFI_MEMORY_DESCRIPTOR> d;
    // Builds the map of the arena in address order: `at` is the first address not yet described,
    // and any distance from it to the next allocation is listed as conventional memory.
    uint64_t at = a.base;
    auto add = [&](uint64_t start, uint64_t pages, uint32_t type) {
        EFI_MEMORY_DESCRIPTOR m{};
        m.Type = type;
        m.PhysicalStart = start;
        m.NumberOfPages = pages;
        m.Attribute = EFI_MEMORY_WB;
        d.push_back(m);
    };
    for (auto &[start, r] : I.pages) {
        if (start > at)
            add(at, (start - at) / EFI_PAGE_SIZE, EfiConventionalMemory);
        add(start, r.pages, r.type);
        at = start + r.pages * EFI_PAGE_SIZE;
    }
    if (at < a.end)
        add(at, (a.end - at) / EFI_PAGE_SIZE, EfiConventionalMemory);
    // The stride may be larger than the structure, as on real firmware. A caller that steps by
    // sizeof instead of the returned descriptor size then reads wrong entries, which is what a
    // larger setting brings to light.
    uint64_t ds = std::max<uint64_t>(f.descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));
    uint64_t need = d.size() * ds;
    // Both values are written before the size check, so a first call with a size of 0 already
    // learns the stride and the version.
    if (dsize)
        *dsize = ds;
    if (dver)
        *dver = EFI_MEMORY_DESCRIPTOR_VERSION;
    // On this path a null map is accepted, which is how callers ask for the size. A buffer
    // allocated after this answer can itself add an entry, so callers should leave some room.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map || !key || !dsize || !dver)
        return EFI_INVALID_PARAMETER;
    // Clears the whole output, so the bytes between the end of each structure and the next stride
    // are 0.
    memset(map, 0, need);
    for (size_t i = 0; i < d.size(); i++)
        memcpy((uint8_t *)map + i * ds, &d[i], sizeof d[i]);
    *size = need;
    *key = f.map_key();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    ENTER_BS(Call::AllocatePool, 0, size, 0, type)
    if (!buffer || !valid_memory_type(type))
        return EFI_INVALID_PARAMETER;
    // A size above the limit set by the test is refused without reaching the host allocator.
    if (size > f.pool_limit)
        return EFI_OUT_OF_RESOURCES;
    void *p = I.pool_alloc_internal(size, type);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_free_pool(void *buffer) {
    ENTER_BS(Call::FreePool, 0, 0, (uint64_t)(uintptr_t)buffer)
    if (!buffer) {
        f.record_error("FreePool(NULL)");
        return EFI_INVALID_PARAMETER;
    }
    auto it = I.pool.find(buffer);
    if (it == I.pool.end()) {
        // As with pages, this only decides which message is recorded; the status is the same for
        // both cases.
        bool was = I.freed_pool.contains(buffer);
        f.record_error("FreePool(" + hex((uintptr_t)buffer) + "): " + (was ? "already freed" : "not a pool block"));
        return EFI_INVALID_PARAMETER;
    }
    // Saves the contents as they were at the moment of the free, so a test can check that a secret
    // was wiped first. It has to happen before free(), after which the bytes may not be read.
    if (f.record_freed_pool) {
        const uint8_t *b = (const uint8_t *)buffer;
        f.freed_pool_blocks.push_back(FreedPoolBlock{buffer, it->second.type, std::vector<uint8_t>(b, b + it->second.size)});
    }
    I.pool.erase(it);
    free(buffer);
    // The address is only stored and compared here, not dereferenced, so remembering it after the
    // free does no harm.
    I.freed_pool.add(buffer);
    I.touch_map();
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------ events
Event *find_event(Firmware &f, EFI_EVENT e) {
    // Compares addresses without dereferencing the caller's value. Closed events stay in the list,
    // so a handle used after CloseEvent is recognised and refused.
    for (auto &ev : f.events)
        if (ev.get() == e && !ev->closed)
            return ev.get();
    return nullptr;
}

EFI_STATUS create_event(Firmware &f, uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, const EFI_GUID *group,
                        EFI_EVENT *out) {
    if (!out)
        return EFI_INVALID_PARAMETER;
    // An event runs its function either when signalled or when waited for, not both.
    if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT))
        return EFI_INVALID_PARAMETER;
    if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT))) {
        // A notification kind needs a function and one of the three accepted levels. Events
        // without a notification kind skip this check, so their level is stored unchecked.
        if (!fn || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY && tpl != TPL_APPLICATION))
            return EFI_INVALID_PARAMETER;
    }
    // Each event has its own heap allocation. Its address is the EFI_EVENT and does not change
    // when the list grows.
    auto ev = std::make_unique<Event>();
    ev->type = type;
    ev->tpl = tpl;
    ev->notify = fn;
    ev->context = ctx;
    if (group)
        ev->group = *group;
    *out = ev.get();
    f.events.push_back(std::move(ev));
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_create_event(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, EFI_EVENT *out) {
    ENTER_BS(Call::CreateEvent, 0, type)
    return create_event(f, type, tpl, fn, ctx, nullptr, out);
}

EFI_STATUS EFIAPI bs_create_event_ex(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void *ctx, const EFI_GUID *group,
                                     EFI_EVENT *out) {
    ENTER_BS(Call::CreateEventEx, 0, type, 0, 0, group)
    if (type == 0x00000201u || type == 0x60000202u) // signal-exit-boot-services / virtual-address-change types
        return EFI_INVALID_PARAMETER;
    // The cast only drops const; the context is passed on to the notify function unchanged. A null
    // group gives an ordinary ungrouped event.
    return create_event(f, type, tpl, fn, (void *)ctx, group, out);
}

EFI_STATUS EFIAPI bs_set_timer(EFI_EVENT e, EFI_TIMER_DELAY type, uint64_t trigger) {
    ENTER_BS(Call::SetTimer, 0, trigger)
    Event *ev = find_event(f, e);
    if (!ev || !(ev->type & EVT_TIMER) || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    // No clock runs here. The type alone makes event_ready treat the event as due; the trigger
    // time is kept for inspection.
    ev->timer = type;
    ev->trigger = trigger;
    return EFI_SUCCESS;
}

bool event_ready(Firmware &f, Event *ev) {
    // The key event follows the queue of pending keys rather than a flag, so it stays ready until
    // ReadKeyStroke has taken the last key.
    if (ev == f.con_in.WaitForKey)
        return !f.keys.empty();
    if (ev->signaled)
        return true;
    return (ev->type & EVT_TIMER) && ev->timer != TimerCancel; // time passes at once
}

EFI_STATUS EFIAPI bs_wait_for_event(UINTN n, EFI_EVENT *events, UINTN *index) {
    ENTER_BS(Call::WaitForEvent, 0, n)
    if (n == 0 || !events || !index)
        return EFI_INVALID_PARAMETER;
    // Every event is checked before any is consumed. For a bad one, *index tells the caller which
    // it was, and no signalled state has been lost.
    for (UINTN i = 0; i < n; i++) {
        Event *ev = find_event(f, events[i]);
        if (!ev || (ev->type & EVT_NOTIFY_SIGNAL)) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
    }
    // When several events are ready, the one with the lowest index wins. The others stay signalled
    // for a later call.
    for (UINTN i = 0; i < n; i++) {
        Event *ev = find_event(f, events[i]);
        if (event_ready(f, ev)) {
            // Waiting consumes the signal. A relative timer fires once and is then cancelled,
            // whereas a periodic one stays ready for the next wait.
            ev->signaled = false;
            if ((ev->type & EVT_TIMER) && ev->timer == TimerRelative)
                ev->timer = TimerCancel;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // Nothing here can change while the caller waits, so blocking would hang the test. The call
    // records the mistake and returns a failure instead.
    f.record_error("WaitForEvent would wait forever (no event can be signalled)");
    *index = 0;
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI bs_signal_event(EFI_EVENT e) {
    ENTER_BS(Call::SignalEvent)
    Event *ev = find_event(f, e);
    if (!ev)
        return EFI_INVALID_PARAMETER;
    // The targets are collected before any function runs, because a notify function may create
    // events and so change the list being walked.
    std::vector<Event *> targets;
    if (ev->group) {
        for (auto &x : f.events)
            if (!x->closed && x->group && guid_eq(*x->group, *ev->group))
                targets.push_back(x.get());
    } else
        targets.push_back(ev);
    // Functions run at once, in creation order, inside this call; the current TPL does not delay
    // them.
    for (Event *t : targets) {
        t->signaled = true;
        if ((t->type & EVT_NOTIFY_SIGNAL) && t->notify)
            t->notify(t, t->context);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_close_event(EFI_EVENT e) {
    ENTER_BS(Call::CloseEvent)
    Event *ev = find_event(f, e);
    if (!ev) {
        f.record_error("CloseEvent of an unknown or closed event");
        return EFI_INVALID_PARAMETER;
    }
    // The event is only marked, not destroyed, so a pointer to it that is still held refers to
    // valid memory.
    ev->closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_check_event(EFI_EVENT e) {
    ENTER_BS(Call::CheckEvent)
    Event *ev = find_event(f, e);
    if (!ev || (ev->type & EVT_NOTIFY_SIGNAL))
        return EFI_INVALID_PARAMETER;
    if (event_ready(f, ev)) {
        // A successful check consumes the signal, so a second check without a new one gives
        // EFI_NOT_READY, except for an armed timer or a pending key.
        ev->signaled = false;
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

// ------------------------------------------------------------------ protocols
EFI_STATUS EFIAPI bs_install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *g, EFI_INTERFACE_TYPE type, void *iface) {
    ENTER_BS(Call::InstallProtocolInterface, 0, 0, 0, 0, g, nullptr, handle ? *handle : nullptr)
    if (!handle || !g || type != EFI_NATIVE_INTERFACE)
        return EFI_INVALID_PARAMETER;
    return I.install_one(handle, g, iface);
}

EFI_STATUS EFIAPI bs_reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g, void *old_iface, void *new_iface) {
    ENTER_BS(Call::ReinstallProtocolInterface, 0, 0, 0, 0, g, nullptr, handle)
    if (!g)
        return EFI_INVALID_PARAMETER;
    HandleRec *r = I.handle(handle);
    if (!r)
        return EFI_INVALID_PARAMETER;
    ProtoRec *p = r->find(*g);
    if (!p || p->iface != old_iface)
        return EFI_NOT_FOUND;
    p->iface = new_iface;
    // The recorded opens referred to the old interface and are dropped with it.
    p->opens.clear();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *g, void *iface) {
    ENTER_BS(Call::UninstallProtocolInterface, 0, 0, 0, 0, g, nullptr, handle)
    if (!g)
        return EFI_INVALID_PARAMETER;
    return I.uninstall_one(handle, g, iface);
}

EFI_STATUS EFIAPI bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface) {
    ENTER_BS(Call::HandleProtocol, 0, 0, 0, 0, g, nullptr, handle)
    if (!g || !iface)
        return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    // The output has already been set to null, so after a failure the caller does not find an old
    // pointer in it.
    HandleRec *r = I.handle(handle);
    if (!r)
        return EFI_INVALID_PARAMETER;
    ProtoRec *p = r->find(*g);
    if (!p)
        return EFI_UNSUPPORTED;
    *iface = p->iface;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_register_protocol_notify(const EFI_GUID *g, EFI_EVENT e, void **reg) {
    ENTER_BS(Call::RegisterProtocolNotify, 0, 0, 0, 0, g)
    if (!g || !reg || !find_event(f, e))
        return EFI_INVALID_PARAMETER;
    // The address of a new int is the registration key. It is not null and differs from the keys
    // given out before.
    I.registrations.push_back(std::make_unique<int>(0));
    *reg = I.registrations.back().get();
    return EFI_SUCCESS;
}

// The live handles a LocateHandle search finds. Registrations never see a new protocol here, so
// a ByRegisterNotify search finds nothing.
EFI_STATUS search_handles(Firmware::Impl &impl, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key,
                          std::vector<HandleRec *> *ret) {
    switch (type) {
    case AllHandles:
        *ret = impl.live_with(nullptr);
        return EFI_SUCCESS;
    case ByProtocol:
        if (!g)
            return EFI_INVALID_PARAMETER;
        *ret = impl.live_with(g);
        return EFI_SUCCESS;
    case ByRegisterNotify:
        if (!key)
            return EFI_INVALID_PARAMETER;
        // Succeeds with an empty list; both callers then turn it into EFI_NOT_FOUND.
        ret->clear();
        return EFI_SUCCESS;
    default:
        return EFI_INVALID_PARAMETER;
    }
}

EFI_STATUS EFIAPI bs_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *size, EFI_HANDLE *buffer) {
    ENTER_BS(Call::LocateHandle, 0, size ? *size : 0, 0, 0, g)
    if (!size)
        return EFI_INVALID_PARAMETER;
    std::vector<HandleRec *> found;
    EFI_STATUS err = search_handles(I, type, g, key, &found);
    if (err != EFI_SUCCESS)
        return err;
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN need = found.size() * sizeof(EFI_HANDLE);
    // The usual two-step call: a buffer that is too small gets the needed size back. With 3
    // handles of 8 bytes the caller is told 24. A null buffer is refused only when the size would
    // have been enough.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < found.size(); i++)
        buffer[i] = (EFI_HANDLE)found[i];
    *size = need;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    ENTER_BS(Call::LocateDevicePath, 0, 0, 0, 0, g)
    if (!g || !path || !*path || !device)
        return EFI_INVALID_PARAMETER;
    return I.locate_device_path(g, path, device);
}

EFI_STATUS EFIAPI bs_install_configuration_table(const EFI_GUID *g, void *table) {
    ENTER_BS(Call::InstallConfigurationTable, 0, 0, (uint64_t)(uintptr_t)table, 0, g)
    if (!g)
        return EFI_INVALID_PARAMETER;
    // A GUID occurs at most once in the list: an existing entry is replaced in place, or removed
    // when the table is null. Removing a GUID that is absent gives EFI_NOT_FOUND.
    for (size_t i = 0; i < I.tables.size(); i++)
        if (guid_eq(I.tables[i].VendorGuid, *g)) {
            if (table)
                I.tables[i].VendorTable = table;
            else
                I.tables.erase(I.tables.begin() + (ptrdiff_t)i);
            I.publish_tables();
            return EFI_SUCCESS;
        }
    if (!table)
        return EFI_NOT_FOUND;
    I.tables.push_back(EFI_CONFIGURATION_TABLE{*g, table});
    I.publish_tables();
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------ images
bool valid_pe(const uint8_t *p, size_t n) {
    // At least 0x40 bytes are needed to read the 4-byte header offset at 0x3c. This also keeps n -
    // 4 in the check below from wrapping.
    if (n < 0x40 || p[0] != 'M' || p[1] != 'Z')
        return false;
    uint32_t off;
    memcpy(&off, p + 0x3c, 4);
    return off <= n - 4 && off + 4 <= n && memcmp(p + off, "PE\0\0", 4) == 0;
}

EFI_STATUS EFIAPI bs_load_image(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *src, UINTN src_size,
                                EFI_HANDLE *image) {
    ENTER_BS(Call::LoadImage, 0, src_size, 0, 0, nullptr, nullptr, parent)
    LoadImageCall call{};
    call.boot_policy = policy;
    call.parent = parent;
    // A malformed path is left out of the record; the DevicePath constructor would otherwise end
    // the process.
    if (path && device_path_size(path))
        call.device_path = DevicePath(path);
    call.source_given = src != nullptr;
    // The source is copied, so the record still shows what was loaded after the caller has freed
    // or changed its buffer.
    if (src && src_size)
        call.source.assign((const uint8_t *)src, (const uint8_t *)src + src_size);
    EFI_STATUS s;
    EFI_HANDLE h = nullptr;
    if (!image || !f.loaded_image(parent))
        s = EFI_INVALID_PARAMETER;
    else if (!src && !path)
        s = EFI_NOT_FOUND;
    else
        s = f.on_load_image ? f.on_load_image(call, &h) : f.default_load_image(call, &h);
    // A security violation may still come with a handle, for an image that was loaded but may not
    // be started. Any other failure hands out no handle, whatever the hook stored.
    if (s == EFI_SUCCESS || (s == EFI_SECURITY_VIOLATION && h))
        *image = h;
    else
        h = nullptr;
    call.image = h;
    call.status = s;
    // Every call that gets past injection is recorded, refused ones included. The entry is added
    // after the hook returns, so a load made from inside the hook is listed first.
    f.load_image_calls.push_back(std::move(call));
    return s;
}

EFI_STATUS EFIAPI bs_start_image(EFI_HANDLE image, UINTN *exit_size, CHAR16 **exit_data) {
    ENTER_BS(Call::StartImage, 0, 0, 0, 0, nullptr, nullptr, image)
    auto it = I.images.find(image);
    // The image must be known, alive and not started before. A refused start is recorded as well,
    // with its status.
    if (it == I.images.end() || !I.handle(image) || it->second->started) {
        f.start_image_calls.push_back(StartImageCall{image, EFI_INVALID_PARAMETER});
        return EFI_INVALID_PARAMETER;
    }
    ImageRec *rec = it->second.get();
    // An index and not a pointer, because the image may start another one and make the vector grow
    // while this call is still running.
    size_t idx = f.start_image_calls.size();
    f.start_image_calls.push_back(StartImageCall{image, EFI_SUCCESS});
    rec->started = true;
    jmp_buf jb;
    // Locals that must survive longjmp have to be volatile, or their values after the jump are not
    // defined. The previous target is kept so that it can be put back afterwards.
    jmp_buf *volatile saved = rec->exit_jump;
    volatile EFI_STATUS status;
    // The first return, 0, runs the image. A non-zero return means that bs_exit jumped here, and
    // the result is then taken from the record.
    if (setjmp(jb) == 0) {
        rec->exit_jump = &jb;
        status = f.on_start_image ? f.on_start_image(image) : f.default_start_image(image);
    } else {
        // returned through Exit
        status = rec->exit_status;
        // The exit data goes into a pool block that the caller of StartImage has to free, and its
        // size counts the terminating 0. Without both output pointers nothing is allocated.
        if (exit_size && exit_data && !rec->exit_data.empty()) {
            size_t bytes = (rec->exit_data.size() + 1) * 2;
            CHAR16 *d = (CHAR16 *)I.pool_alloc_internal(bytes, EfiBootServicesData);
            memcpy(d, rec->exit_data.c_str(), bytes);
            *exit_size = bytes;
            *exit_data = d;
        }
    }
    // the record may be gone if the image unloaded itself
    auto again = I.images.find(image);
    // Looks the record up again before writing to it. The comparison makes sure that the entry
    // found is the same record.
    if (again != I.images.end() && again->second.get() == rec)
        rec->exit_jump = saved;
    f.start_image_calls[idx].status = status;
    return status;
}

EFI_STATUS EFIAPI bs_exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16 *data) {
    ENTER_BS(Call::Exit, 0, size, 0, 0, nullptr, nullptr, image)
    ExitCall c{image, status, {}};
    if (data && size >= 2) {
        // size is in bytes and the text ends at its terminator or after size / 2 units, whichever
        // comes first, so unterminated data is not read past its end.
        size_t n = 0;
        while (n < size / 2 && data[n])
            n++;
        c.exit_data.assign(data, n);
    }
    f.exit_calls.push_back(c);
    auto it = I.images.find(image);
    // An image that was not entered through StartImage has nowhere to return to. The Exit call is
    // recorded even so.
    if (it == I.images.end() || !it->second->exit_jump)
        return EFI_INVALID_PARAMETER;
    // Status and text are stored before the jump because nothing else carries them over to
    // bs_start_image.
    it->second->exit_status = status;
    it->second->exit_data = c.exit_data;
    longjmp(*it->second->exit_jump, 1);
}

EFI_STATUS EFIAPI bs_unload_image(EFI_HANDLE image) {
    ENTER_BS(Call::UnloadImage, 0, 0, 0, 0, nullptr, nullptr, image)
    f.unload_image_calls.push_back(image);
    if (!I.images.count(image) || !I.handle(image))
        return EFI_INVALID_PARAMETER;
    return f.on_unload_image ? f.on_unload_image(image) : f.default_unload_image(image);
}

EFI_STATUS EFIAPI bs_exit_boot_services(EFI_HANDLE image, UINTN key) {
    // Succeeds only with the key of the current memory map, so any allocation or free since
    // GetMemoryMap forces the caller to fetch the map again. On success the flag hides boot-only
    // variables and turns further boot service calls into recorded errors.
    ENTER_BS(Call::ExitBootServices, 0, key, 0, 0, nullptr, nullptr, image)
    if (!I.handle(image) || key != f.map_key())
        return EFI_INVALID_PARAMETER;
    f.boot_services_exited = true;
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------ misc boot services
EFI_STATUS EFIAPI bs_get_next_monotonic_count(uint64_t *count) {
    ENTER_BS(Call::GetNextMonotonicCount)
    if (!count)
        return EFI_INVALID_PARAMETER;
    *count = f.monotonic_count++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_stall(UINTN us) {
    ENTER_BS(Call::Stall, 0, us)
    f.stalls.push_back(us);
    // Does not really wait. A stall this long is how a program halts for good, so the consoles are
    // printed and the process ends with the code for a halt.
    if (us >= kHaltStallMicroseconds)
        f.halt_dump_and_exit(kHaltExitCode);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_set_watchdog_timer(UINTN timeout, uint64_t code, UINTN size, CHAR16 *data) {
    ENTER_BS(Call::SetWatchdogTimer, 0, timeout)
    if (code <= 0xffff)
        return EFI_INVALID_PARAMETER;
    // Only the timeout is recorded; no watchdog ever fires.
    f.watchdog_calls.push_back(timeout);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_connect_controller(EFI_HANDLE c, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *rest, BOOLEAN recursive) {
    ENTER_BS(Call::ConnectController, 0, 0, 0, 0, nullptr, nullptr, c)
    if (!I.handle(c))
        return EFI_INVALID_PARAMETER;
    // There are no drivers, so a valid controller finds nothing to connect to it.
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI bs_disconnect_controller(EFI_HANDLE c, EFI_HANDLE driver, EFI_HANDLE child) {
    ENTER_BS(Call::DisconnectController, 0, 0, 0, 0, nullptr, nullptr, c)
    if (!I.handle(c))
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_open_protocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface, EFI_HANDLE agent, EFI_HANDLE controller,
                                   uint32_t attr) {
    ENTER_BS(Call::OpenProtocol, 0, attr, 0, 0, g, nullptr, handle)
    if (!g)
        return EFI_INVALID_PARAMETER;
    // A pure test for the protocol needs no place for the interface; every other mode does, and
    // has it cleared before the checks that follow.
    if (attr != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        if (!iface)
            return EFI_INVALID_PARAMETER;
        *iface = nullptr;
    }
    HandleRec *r = I.handle(handle);
    if (!r)
        return EFI_INVALID_PARAMETER;
    // Each mode names the handles it needs: a child open and a driver open need a live agent and
    // controller, an exclusive open needs the agent, and the three simple modes accept anything.
    switch (attr) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
        if (!I.handle(agent) || !I.handle(controller) || controller == handle)
            return EFI_INVALID_PARAMETER;
        break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
        if (!I.handle(agent) || !I.handle(controller))
            return EFI_INVALID_PARAMETER;
        break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        if (!I.handle(agent))
            return EFI_INVALID_PARAMETER;
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    // The protocol is looked up after the arguments are checked, so a wrong agent is reported even
    // when the protocol is missing.
    ProtoRec *p = r->find(*g);
    if (!p)
        return EFI_UNSUPPORTED;
    if (attr == EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        return EFI_SUCCESS;
    // Driver and exclusive opens can conflict with earlier ones. If one agent holds the protocol
    // by driver, a second agent asking the same gets EFI_ACCESS_DENIED and the first one asking
    // again gets EFI_ALREADY_STARTED. The simple modes are not held up by an exclusive open.
    if (attr & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
        for (auto &o : p->opens) {
            if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE)
                return o.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
            if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (attr & EFI_OPEN_PROTOCOL_BY_DRIVER))
                return o.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        }
    }
    // Repeated identical opens share one record, whose count open_count() and
    // OpenProtocolInformation report.
    bool merged = false;
    for (auto &o : p->opens)
        if (o.agent == agent && o.controller == controller && o.attributes == attr) {
            o.count++;
            merged = true;
        }
    if (!merged)
        p->opens.push_back(OpenRec{agent, controller, attr, 1});
    *iface = p->iface;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_close_protocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE agent, EFI_HANDLE controller) {
    ENTER_BS(Call::CloseProtocol, 0, 0, 0, 0, g, nullptr, handle)
    if (!g)
        return EFI_INVALID_PARAMETER;
    HandleRec *r = I.handle(handle);
    if (!r || !I.handle(agent) || (controller && !I.handle(controller)))
        return EFI_INVALID_PARAMETER;
    ProtoRec *p = r->find(*g);
    if (!p)
        return EFI_NOT_FOUND;
    size_t before = p->opens.size();
    // Removes every record of this agent and controller whatever its count, so one close undoes
    // several identical opens. An unchanged size means there was nothing to close.
    std::erase_if(p->opens, [&](const OpenRec &o) { return o.agent == agent && o.controller == controller; });
    return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_open_protocol_information(EFI_HANDLE handle, const EFI_GUID *g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **buf,
                                               UINTN *count) {
    ENTER_BS(Call::OpenProtocolInformation, 0, 0, 0, 0, g, nullptr, handle)
    if (!g || !buf || !count)
        return EFI_INVALID_PARAMETER;
    HandleRec *r = I.handle(handle);
    ProtoRec *p = r ? r->find(*g) : nullptr;
    if (!p)
        return EFI_NOT_FOUND;
    size_t n = p->opens.size();
    // With no opens this is still a block of size 0, which the caller has to free like a filled
    // one.
    auto *e = (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *)I.pool_alloc_internal(n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                                                                            EfiBootServicesData);
    for (size_t i = 0; i < n; i++)
        e[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{p->opens[i].agent, p->opens[i].controller, p->opens[i].attributes,
                                                   p->opens[i].count};
    *buf = e;
    *count = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_protocols_per_handle(EFI_HANDLE handle, EFI_GUID ***buf, UINTN *count) {
    ENTER_BS(Call::ProtocolsPerHandle, 0, 0, 0, 0, nullptr, nullptr, handle)
    if (!buf || !count)
        return EFI_INVALID_PARAMETER;
    HandleRec *r = I.handle(handle);
    if (!r)
        return EFI_INVALID_PARAMETER;
    size_t n = r->protos.size();
    // Only the array belongs to the caller. The GUIDs it points to are the interned copies and
    // must not be freed or changed.
    auto **v = (EFI_GUID **)I.pool_alloc_internal(n * sizeof(EFI_GUID *), EfiBootServicesData);
    for (size_t i = 0; i < n; i++)
        v[i] = const_cast<EFI_GUID *>(r->protos[i].guid);
    *buf = v;
    *count = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *n,
                                          EFI_HANDLE **buf) {
    ENTER_BS(Call::LocateHandleBuffer, 0, 0, 0, 0, g)
    if (!n || !buf)
        return EFI_INVALID_PARAMETER;
    std::vector<HandleRec *> found;
    EFI_STATUS err = search_handles(I, type, g, key, &found);
    if (err != EFI_SUCCESS)
        return err;
    if (found.empty()) {
        *n = 0;
        *buf = nullptr;
        return EFI_NOT_FOUND;
    }
    // Delivered in a pool block that the caller frees. If nothing was found, no block exists and
    // the outputs are 0 and null.
    auto *v = (EFI_HANDLE *)I.pool_alloc_internal(found.size() * sizeof(EFI_HANDLE), EfiBootServicesData);
    for (size_t i = 0; i < found.size(); i++)
        v[i] = (EFI_HANDLE)found[i];
    *n = found.size();
    *buf = v;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_locate_protocol(const EFI_GUID *g, void *registration, void **iface) {
    ENTER_BS(Call::LocateProtocol, 0, 0, 0, 0, g)
    if (!g || !iface)
        return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    // Takes the interface from the handle created first. The registration argument has no
    // influence.
    auto v = I.live_with(g);
    if (v.empty())
        return EFI_NOT_FOUND;
    *iface = v.front()->find(*g)->iface;
    return EFI_SUCCESS;
}

// The (GUID, interface) pairs of the multiple-interface calls, up to the null GUID; more than 256
// pairs is treated as a missing terminator (the caller refuses the call).
static void read_protocol_pairs(__builtin_ms_va_list &ap, std::vector<std::pair<const EFI_GUID *, void *>> &list) {
    for (;;) {
        // The interface is read only after a non-null GUID, because the terminating null has no
        // partner. EFIAPI is the Microsoft convention, so the list must be walked with the
        // matching va_list type.
        const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
        if (!g)
            break;
        void *iface = __builtin_va_arg(ap, void *);
        list.emplace_back(g, iface);
        if (list.size() > 256)
            break;
    }
}

EFI_STATUS EFIAPI bs_install_multiple(EFI_HANDLE *handle, ...) {
    ENTER_BS(Call::InstallMultipleProtocolInterfaces, 0, 0, 0, 0, nullptr, nullptr, handle ? *handle : nullptr)
    if (!handle)
        return EFI_INVALID_PARAMETER;
    std::vector<std::pair<const EFI_GUID *, void *>> list;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    read_protocol_pairs(ap, list);
    __builtin_ms_va_end(ap);
    if (list.size() > 256)
        return EFI_INVALID_PARAMETER;
    // Checks the whole list before installing anything: no GUID twice, and no device path that
    // another handle already has.
    for (size_t i = 0; i < list.size(); i++) {
        for (size_t j = 0; j < i; j++)
            if (guid_eq(*list[i].first, *list[j].first))
                return EFI_INVALID_PARAMETER;
        if (guid_eq(*list[i].first, EFI_DEVICE_PATH_PROTOCOL_GUID) && list[i].second &&
            I.device_path_taken((const EFI_DEVICE_PATH_PROTOCOL *)list[i].second))
            return EFI_ALREADY_STARTED;
    }
    // Null when the caller asked for a new handle; in that case a failure has to hand null back.
    EFI_HANDLE old = *handle;
    for (size_t i = 0; i < list.size(); i++) {
        EFI_STATUS s = I.install_one(handle, list[i].first, list[i].second);
        if (s != EFI_SUCCESS) {
            // Undoes the pairs before the failed one, last first. j-- > 0 visits i - 1 down to 0
            // and does nothing when the first pair failed. A handle created by this call ends when
            // its last protocol is removed.
            for (size_t j = i; j-- > 0;)
                I.uninstall_one(*handle, list[j].first, list[j].second);
            *handle = old;
            return s;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_uninstall_multiple(EFI_HANDLE handle, ...) {
    ENTER_BS(Call::UninstallMultipleProtocolInterfaces, 0, 0, 0, 0, nullptr, nullptr, handle)
    std::vector<std::pair<const EFI_GUID *, void *>> list;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    read_protocol_pairs(ap, list);
    __builtin_ms_va_end(ap);
    HandleRec *r = I.handle(handle);
    if (!r || list.size() > 256)
        return EFI_INVALID_PARAMETER;
    // All or nothing: check first, keeping the handle alive until the end.
    for (auto &[g, iface] : list) {
        ProtoRec *p = r->find(*g);
        if (!p || p->iface != iface)
            return EFI_INVALID_PARAMETER;
    }
    // Erases directly instead of through uninstall_one, which would end the handle as soon as its
    // last protocol is gone. maybe_retire decides that once, after the loop.
    for (auto &[g, iface] : list)
        for (size_t i = 0; i < r->protos.size(); i++)
            if (guid_eq(*r->protos[i].guid, *g)) {
                r->protos.erase(r->protos.begin() + (ptrdiff_t)i);
                break;
            }
    I.maybe_retire(r);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI bs_calculate_crc32(const void *data, UINTN size, uint32_t *out) {
    ENTER_BS(Call::CalculateCrc32, 0, size)
    if (!data || !out || size == 0)
        return EFI_INVALID_PARAMETER;
    *out = crc32(data, size);
    return EFI_SUCCESS;
}

void EFIAPI bs_copy_mem(void *d, const void *s, UINTN n) {
    // A length of 0 skips the call, because memmove may not be given null pointers even then.
    if (n)
        memmove(d, s, n);
}
void EFIAPI bs_set_mem(void *d, UINTN n, uint8_t v) {
    if (n)
        memset(d, v, n);
}

// ------------------------------------------------------------------ runtime services
bool valid_time(const EFI_TIME *t) {
    // A range check of each field by itself: the day may be 31 in any month. 2047 is the value
    // UEFI defines for an unspecified time zone; other zones are minutes within a day either way.
    return t->Year >= 1900 && t->Year <= 9999 && t->Month >= 1 && t->Month <= 12 && t->Day >= 1 && t->Day <= 31 &&
           t->Hour < 24 && t->Minute < 60 && t->Second < 60 && t->Nanosecond < 1000000000u &&
           (t->TimeZone == 2047 || (t->TimeZone >= -1440 && t->TimeZone <= 1440));
}

EFI_STATUS EFIAPI rt_get_time(EFI_TIME *t, EFI_TIME_CAPABILITIES *caps) {
    ENTER(Call::GetTime)
    if (!t)
        return EFI_INVALID_PARAMETER;
    *t = f.time;
    if (caps)
        *caps = EFI_TIME_CAPABILITIES{1, 50000000, 0};
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rt_set_time(EFI_TIME *t) {
    ENTER(Call::SetTime)
    if (!t || !valid_time(t))
        return EFI_INVALID_PARAMETER;
    // The clock stands still: GetTime returns this value until a test or another SetTime changes
    // it.
    f.time = *t;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rt_unsupported_wakeup_get(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI rt_unsupported_wakeup_set(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI rt_set_virtual_address_map(UINTN, UINTN, uint32_t, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI rt_convert_pointer(UINTN, void **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *name, const EFI_GUID *g, uint32_t *attr, UINTN *size, void *data) {
    ENTER(Call::GetVariable, 0, size ? *size : 0, 0, 0, g, name)
    if (!name || !g || !size)
        return EFI_INVALID_PARAMETER;
    VarRec *v = I.find_var(std::u16string_view(name, strlen16(name)), *g);
    if (!v || !I.var_visible(*v))
        return EFI_NOT_FOUND;
    // Two sizes are at work: need is the real one and decides whether the buffer is large enough,
    // while answer is what the caller is told. They differ only while answers set by
    // set_var_size_answers remain, one per lookup that finds the variable.
    UINTN need = v->v.data.size();
    UINTN answer = need;
    if (v->answered < v->size_answers.size())
        answer = v->size_answers[v->answered++];
    // The attributes are reported even when the buffer is too small, so a caller can learn them
    // together with the size.
    if (*size < need) {
        *size = answer;
        if (attr)
            *attr = v->v.attributes;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Refused only once the size would fit, so a size query with 0 bytes and no buffer works for a
    // variable that has data.
    if (!data)
        return EFI_INVALID_PARAMETER;
    if (need)
        memcpy(data, v->v.data.data(), need);
    *size = answer;
    if (attr)
        *attr = v->v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI rt_get_next_variable_name(UINTN *size, CHAR16 *name, EFI_GUID *g) {
    ENTER(Call::GetNextVariableName, 0, size ? *size : 0, 0, 0, g, name)
    if (!size || !name || !g)
        return EFI_INVALID_PARAMETER;
    // Searches for the terminator only within the stated buffer size, so a name without one is
    // refused and not read beyond the buffer.
    size_t len = 0, max = *size / 2;
    while (len < max && name[len])
        len++;
    if (len == max)
        return EFI_INVALID_PARAMETER; // no terminating NUL within the buffer
    size_t start = 0;
    // An empty name starts the enumeration. Otherwise the variable named by the previous call must
    // still exist and be visible, and the search goes on behind it in the order of the store.
    if (len > 0) {
        std::u16string_view cur(name, len);
        size_t i = 0;
        for (; i < I.vars.size(); i++)
            if (I.vars[i].name == cur && guid_eq(I.vars[i].guid, *g) && I.var_visible(I.vars[i]))
                break;
        if (i == I.vars.size())
            return EFI_INVALID_PARAMETER;
        start = i + 1;
    }
    for (size_t i = start; i < I.vars.size(); i++) {
        if (!I.var_visible(I.vars[i]))
            continue;
        const VarRec &v = I.vars[i];
        UINTN need = (v.name.size() + 1) * 2;
        // Name and GUID are left as they were, so the caller can repeat the call with a larger
        // buffer and the same position.
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy(name, v.name.c_str(), need);
        *g = v.guid;
        *size = need;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

} // namespace

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *g, uint32_t attr, UINTN size, const void *data) {
    ENTER(Call::SetVariable, 0, size, 0, attr, g, name)
    constexpr uint32_t known = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                               FAKE_EFI_VARIABLE_HARDWARE_ERROR_RECORD | FAKE_EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                               FAKE_EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | FAKE_EFI_VARIABLE_APPEND_WRITE;
    if (!name || !g || !name[0] || (size && !data) || (attr & ~known))
        return EFI_INVALID_PARAMETER;
    if (attr & (FAKE_EFI_VARIABLE_HARDWARE_ERROR_RECORD | FAKE_EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS))
        return EFI_UNSUPPORTED;
    if (attr & FAKE_EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
        return EFI_SECURITY_VIOLATION; // this store verifies no signed updates
    // Appending describes this one write and is not stored, so it is split from the attributes
    // that the variable keeps and is compared by.
    bool append = attr & FAKE_EFI_VARIABLE_APPEND_WRITE;
    uint32_t base_attr = attr & ~FAKE_EFI_VARIABLE_APPEND_WRITE;
    // Runtime access without boot service access is not a valid combination.
    if (base_attr && (base_attr & EFI_VARIABLE_RUNTIME_ACCESS) && !(base_attr & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    // After ExitBootServices only runtime variables may be written; deletion with attributes 0
    // passes this check.
    if (f.boot_services_exited && base_attr && !(base_attr & EFI_VARIABLE_RUNTIME_ACCESS))
        return EFI_INVALID_PARAMETER;
    std::u16string_view n(name, strlen16(name));
    VarRec *v = I.find_var(n, *g);
    if (v && !I.var_visible(*v))
        v = nullptr;
    if (v && v->read_only)
        return EFI_WRITE_PROTECTED;
    // A write with no attributes, or with no data and no append flag, deletes the variable.
    // Deleting one that is absent gives EFI_NOT_FOUND.
    bool del = base_attr == 0 || (size == 0 && !append);
    if (del) {
        if (!v)
            return EFI_NOT_FOUND;
        I.vars.erase(I.vars.begin() + (v - I.vars.data()));
        return EFI_SUCCESS;
    }
    // Appending nothing succeeds without creating a variable that does not exist.
    if (append && size == 0)
        return EFI_SUCCESS;
    // An existing variable keeps its attributes; to change them a caller has to delete it and
    // create it anew.
    if (v && v->v.attributes != base_attr)
        return EFI_INVALID_PARAMETER;
    uint64_t old = v ? (v->name.size() + 1) * 2 + (append ? 0 : v->v.data.size()) : 0;
    uint64_t add = v ? (append ? size : size + (v->name.size() + 1) * 2) : (n.size() + 1) * 2 + size;
    if (I.var_usage() - old + add > f.variable_store_size)
        return EFI_OUT_OF_RESOURCES;
    const uint8_t *p = (const uint8_t *)data;
    if (!v) {
        I.vars.push_back(VarRec{*g, std::u16string(n), Variable{base_attr, std::vector<uint8_t>(p, p + size)}});
    } else if (append)
        v->v.data.insert(v->v.data.end(), p, p + size);
    else
        v->v.data.assign(p, p + size);
    return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI rt_get_next_high_monotonic_count(uint32_t *c) {
    ENTER(Call::GetNextHighMonotonicCount)
    if (!c)
        return EFI_INVALID_PARAMETER;
    *c = ++f.high_monotonic_count;
    return EFI_SUCCESS;
}

void EFIAPI rt_reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const void *data) {
    Firmware &f = F();
    std::vector<uint8_t> d;
    if (data && size)
        d.assign((const uint8_t *)data, (const uint8_t *)data + size);
    // The hook has to leave by another way than returning, such as ending the process, because the
    // caller of ResetSystem does not expect control back.
    if (f.on_reset) {
        f.on_reset(type, status, d);
        die("on_reset returned (ResetSystem must not return)");
    }
    // Without a hook the reset prints the consoles and ends the process with a code of its own,
    // which tells it from a halt.
    f.halt_dump_and_exit(kResetExitCode);
}

EFI_STATUS EFIAPI rt_update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI rt_query_capsule(EFI_CAPSULE_HEADER **, UINTN, uint64_t *, EFI_RESET_TYPE *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI rt_query_variable_info(uint32_t attr, uint64_t *max_storage, uint64_t *remaining, uint64_t *max_var) {
    ENTER(Call::QueryVariableInfo, 0, 0, 0, attr)
    if (!max_storage || !remaining || !max_var || attr == 0)
        return EFI_INVALID_PARAMETER;
    *max_storage = f.variable_store_size;
    *remaining = f.variable_store_size - std::min<uint64_t>(I.var_usage(), f.variable_store_size);
    *max_var = f.variable_store_size;
    return EFI_SUCCESS;
}

// ------------------------------------------------------------------ consoles
Console *console_of(Firmware &f, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) {
    // The protocol structures are members of the two Console objects, so the address of This is
    // enough to tell them apart. A copied structure is not recognised.
    if (p == &f.con_out.proto)
        return &f.con_out;
    if (p == &f.std_err.proto)
        return &f.std_err;
    return nullptr;
}

// Opens a console service and binds c to the console behind This. Both consoles share the same
// counters and failure rules, and the calling function must name its parameter This.
#define CONSOLE(call)                                                                                                   \
    ENTER(call)                                                                                                        \
    Console *c = console_of(f, This);                                                                                  \
    if (!c)                                                                                                            \
        return EFI_INVALID_PARAMETER;

EFI_STATUS EFIAPI con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
    CONSOLE(Call::ConOutReset)
    c->mode.CursorColumn = c->mode.CursorRow = 0;
    c->mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *s) {
    CONSOLE(Call::OutputString)
    if (!s)
        return EFI_INVALID_PARAMETER;
    std::u16string chunk(s, strlen16(s));
    // Moves the cursor as a terminal would, one column for each code unit that is not a control
    // character handled here.
    for (char16_t ch : chunk) {
        switch (ch) {
        case u'\r':
            c->mode.CursorColumn = 0;
            break;
        case u'\n':
            // On the last row a line feed leaves the row number as it is, which corresponds to
            // scrolling.
            if ((uint32_t)c->mode.CursorRow + 1 < c->rows)
                c->mode.CursorRow++;
            break;
        case u'\b':
            if (c->mode.CursorColumn > 0)
                c->mode.CursorColumn--;
            break;
        default:
            // Counts the character first and wraps when the line is full. With 80 columns, the
            // 80th character moves the cursor to column 0 of the next row.
            if ((uint32_t)++c->mode.CursorColumn >= c->columns) {
                c->mode.CursorColumn = 0;
                if ((uint32_t)c->mode.CursorRow + 1 < c->rows)
                    c->mode.CursorRow++;
            }
        }
    }
    // The text is recorded twice: joined in text and, with the colour in force, as its own chunk.
    // The append comes first because the chunk is moved away on the next line.
    c->text += chunk;
    c->chunks.push_back(ConsoleChunk{c->mode.Attribute, std::move(chunk)});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *s) {
    CONSOLE(Call::TestString)
    return s ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI con_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode, UINTN *cols, UINTN *rows) {
    CONSOLE(Call::QueryMode)
    if (!cols || !rows)
        return EFI_INVALID_PARAMETER;
    // Mode numbers run from 0 to MaxMode - 1. init_console sets MaxMode to 2: mode 0 has 80 by 25
    // characters and mode 1 has 80 by 50.
    if (mode >= (UINTN)c->mode.MaxMode)
        return EFI_UNSUPPORTED;
    *cols = 80;
    *rows = mode == 0 ? 25 : 50;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode) {
    CONSOLE(Call::SetMode)
    if (mode >= (UINTN)c->mode.MaxMode)
        return EFI_UNSUPPORTED;
    c->mode.Mode = (int32_t)mode;
    c->columns = 80;
    c->rows = mode == 0 ? 25 : 50;
    c->mode.CursorColumn = c->mode.CursorRow = 0;
    // Setting a mode blanks the screen, so it counts as a clear even when the mode stays the same.
    c->clears++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN attr) {
    CONSOLE(Call::SetAttribute)
    if (attr > 0x7f)
        return EFI_UNSUPPORTED;
    // Each accepted value is both put into force and recorded, so a test can follow the sequence
    // of colours.
    c->mode.Attribute = (int32_t)attr;
    c->attributes_set.push_back((int32_t)attr);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    CONSOLE(Call::ClearScreen)
    c->mode.CursorColumn = c->mode.CursorRow = 0;
    c->clears++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN col, UINTN row) {
    CONSOLE(Call::SetCursorPosition)
    if (col >= c->columns || row >= c->rows)
        return EFI_UNSUPPORTED;
    c->mode.CursorColumn = (int32_t)col;
    c->mode.CursorRow = (int32_t)row;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI con_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN visible) {
    CONSOLE(Call::EnableCursor)
    c->mode.CursorVisible = visible ? 1 : 0;
    c->cursor_calls.push_back(visible != 0);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI conin_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
    ENTER(Call::ConInReset)
    return This == &f.con_in ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI conin_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
    ENTER(Call::ReadKeyStroke)
    if (This != &f.con_in || !key)
        return EFI_INVALID_PARAMETER;
    // Does not wait. Callers wait on WaitForKey, which event_ready ties to the same queue.
    if (f.keys.empty())
        return EFI_NOT_READY;
    *key = f.keys.front();
    f.keys.erase(f.keys.begin());
    return EFI_SUCCESS;
}

void init_console(Console &c) {
    // The protocol holds the address of c.mode, so a Console must stay where it is after this
    // call.
    c.proto = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{con_reset,        con_output_string,      con_test_string,
                                              con_query_mode,   con_set_mode,           con_set_attribute,
                                              con_clear_screen, con_set_cursor_position, con_enable_cursor,
                                              &c.mode};
    c.mode = SIMPLE_TEXT_OUTPUT_MODE{2, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), 0, 0, 1};
}

} // namespace

// ------------------------------------------------------------------ Firmware
Firmware::Firmware() : impl(std::make_unique<Impl>(*this)) {
    if (g_current)
        die("two fake::Firmware objects alive at once");
    // Must be set before anything in this constructor can call a service. The check above it
    // protects the state of a Firmware that is still alive.
    g_current = this;
    // Reserves the arena now, so a process that cannot have one stops here and not at some later
    // page allocation.
    arena();

    init_console(con_out);
    init_console(std_err);
    con_in = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{conin_reset, conin_read_key, nullptr};
    // The key event is created by hand and put in the event list, since the wait and check
    // services only accept events they find there. live_events() leaves it out.
    events.push_back(std::make_unique<Event>());
    events.back()->type = EVT_NOTIFY_WAIT;
    con_in.WaitForKey = events.back().get();

    bs_ = EFI_BOOT_SERVICES{};
    // The revision holds the major number in the upper half and the minor in the lower, here 2 and
    // 70, which stands for UEFI 2.7. The checksum stays 0 until the table is complete.
    bs_.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70u, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs_.RaiseTPL = bs_raise_tpl;
    bs_.RestoreTPL = bs_restore_tpl;
    bs_.AllocatePages = bs_allocate_pages;
    bs_.FreePages = bs_free_pages;
    bs_.GetMemoryMap = bs_get_memory_map;
    bs_.AllocatePool = bs_allocate_pool;
    bs_.FreePool = bs_free_pool;
    bs_.CreateEvent = bs_create_event;
    bs_.SetTimer = bs_set_timer;
    bs_.WaitForEvent = bs_wait_for_event;
    bs_.SignalEvent = bs_signal_event;
    bs_.CloseEvent = bs_close_event;
    bs_.CheckEvent = bs_check_event;
    bs_.InstallProtocolInterface = bs_install_protocol_interface;
    bs_.ReinstallProtocolInterface = bs_reinstall_protocol_interface;
    bs_.UninstallProtocolInterface = bs_uninstall_protocol_interface;
    bs_.HandleProtocol = bs_handle_protocol;
    bs_.RegisterProtocolNotify = bs_register_protocol_notify;
    bs_.LocateHandle = bs_locate_handle;
    bs_.LocateDevicePath = bs_locate_device_path;
    bs_.InstallConfigurationTable = bs_install_configuration_table;
    bs_.LoadImage = bs_load_image;
    bs_.StartImage = bs_start_image;
    bs_.Exit = bs_exit;
    bs_.UnloadImage = bs_unload_image;
    bs_.ExitBootServices = bs_exit_boot_services;
    bs_.GetNextMonotonicCount = bs_get_next_monotonic_count;
    bs_.Stall = bs_stall;
    bs_.SetWatchdogTimer = bs_set_watchdog_timer;
    bs_.ConnectController = bs_connect_controller;
    bs_.DisconnectController = bs_disconnect_controller;
    bs_.OpenProtocol = bs_open_protocol;
    bs_.CloseProtocol = bs_close_protocol;
    bs_.OpenProtocolInformation = bs_open_protocol_information;
    bs_.ProtocolsPerHandle = bs_protocols_per_handle;
    bs_.LocateHandleBuffer = bs_locate_handle_buffer;
    bs_.LocateProtocol = bs_locate_protocol;
    bs_.InstallMultipleProtocolInterfaces = bs_install_multiple;
    bs_.UninstallMultipleProtocolInterfaces = bs_uninstall_multiple;
    bs_.CalculateCrc32 = bs_calculate_crc32;
    bs_.CopyMem = bs_copy_mem;
    bs_.SetMem = bs_set_mem;
    bs_.CreateEventEx = bs_create_event_ex;

    rt_ = EFI_RUNTIME_SERVICES{};
    rt_.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70u, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    rt_.GetTime = rt_get_time;
    rt_.SetTime = rt_set_time;
    rt_.GetWakeupTime = rt_unsupported_wakeup_get;
    rt_.SetWakeupTime = rt_unsupported_wakeup_set;
    rt_.SetVirtualAddressMap = rt_set_virtual_address_map;
    rt_.ConvertPointer = rt_convert_pointer;
    rt_.GetVariable = rt_get_variable;
    rt_.GetNextVariableName = rt_get_next_variable_name;
    rt_.SetVariable = rt_set_variable;
    rt_.GetNextHighMonotonicCount = rt_get_next_high_monotonic_count;
    rt_.ResetSystem = rt_reset_system;
    rt_.UpdateCapsule = rt_update_capsule;
    rt_.QueryCapsuleCapabilities = rt_query_capsule;
    rt_.QueryVariableInfo = rt_query_variable_info;

    static CHAR16 vendor[] = u"Kelvarn test firmware";
    st_ = EFI_SYSTEM_TABLE{};
    st_.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70u, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    st_.FirmwareVendor = vendor;
    st_.FirmwareRevision = 0x00010000;
    // Each console gets a handle of its own that carries only the marker protocol from
    // new_handle().
    st_.ConsoleInHandle = new_handle();
    st_.ConIn = &con_in;
    st_.ConsoleOutHandle = new_handle();
    st_.ConOut = &con_out.proto;
    st_.StandardErrorHandle = new_handle();
    st_.StdErr = &std_err.proto;
    st_.RuntimeServices = &rt_;
    st_.BootServices = &bs_;
    // The checksums have to be computed after the last pointer is stored. The system table gets
    // its own in publish_tables().
    impl->update_crc(&bs_.Hdr);
    impl->update_crc(&rt_.Hdr);
    impl->publish_tables();

    st = &st_;
    bs = &bs_;
    rt = &rt_;

    // Comes last because it stores the address of the system table and installs a protocol on a
    // new handle.
    image = make_image(ImageSpec{});
}

Firmware::~Firmware() {
    // Frees what the test left allocated without reporting it, so a test that cares about leaks
    // has to ask leak_free() before this point.
    for (auto &[p, b] : impl->pool)
        free(p);
    impl->pool.clear();
    // The arena goes on to the next Firmware. Pages not released here would stay accessible there
    // although its ledger does not know them.
    for (auto &[a, r] : impl->pages)
        arena_release(a, r.pages);
    impl->pages.clear();
    impl.reset();
    g_current = nullptr;
}

void Firmware::record_error(std::string message) { errors_.push_back(std::move(message)); }

std::vector<PoolBlock> Firmware::live_pool() const {
    std::vector<PoolBlock> v;
    for (auto &[p, b] : impl->pool)
        v.push_back(b);
    // The ledger is ordered by address; sorting by serial gives the order of allocation, which is
    // easier to relate to the code under test.
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.serial < b.serial; });
    return v;
}

std::vector<PageRange> Firmware::live_pages() const {
    std::vector<PageRange> v;
    for (auto &[a, r] : impl->pages)
        v.push_back(r);
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.serial < b.serial; });
    return v;
}

// Recorded errors count as well: a double free leaves nothing allocated but still makes this
// false.
bool Firmware::leak_free() const { return impl->pool.empty() && impl->pages.empty() && errors_.empty(); }

std::string Firmware::ledger_report() const {
    // Empty exactly when leak_free() is true, so it can be printed as the explanation of a failed
    // check.
    std::string s;
    for (auto &b : live_pool())
        s += "live pool block #" + std::to_string(b.serial) + " " + hex((uintptr_t)b.ptr) + " size " +
             std::to_string(b.size) + " type " + std::to_string(b.type) + "\n";
    for (auto &r : live_pages())
        s += "live pages #" + std::to_string(r.serial) + " " + hex(r.address) + " x" + std::to_string(r.pages) +
             " type " + std::to_string(r.type) + "\n";
    for (auto &e : errors_)
        s += "error: " + e + "\n";
    return s;
}

// True only for the start of a live block, not for an address inside one.
bool Firmware::is_pool(const void *p) const { return impl->pool.count(const_cast<void *>(p)) != 0; }

void *Firmware::pool_alloc(size_t size, EFI_MEMORY_TYPE type) {
    // Goes around the AllocatePool service, so blocks a test sets up are neither counted as calls
    // nor hit by injected failures. They do appear in the ledger.
    void *p = impl->pool_alloc_internal(size, type);
    if (!p)
        die("pool_alloc: out of memory");
    return p;
}

bool Firmware::is_page_range(EFI_PHYSICAL_ADDRESS a, uint64_t pages) const {
    // Wants the exact start and the exact number of pages. A range that was partly freed is found
    // only by what remains of it.
    auto it = impl->pages.find(a);
    return it != impl->pages.end() && it->second.pages == pages;
}

EFI_HANDLE Firmware::new_handle() {
    // A handle needs a protocol to stay valid; use a private marker GUID.
    static const EFI_GUID marker = EFI_GUID_INIT(0x6b1e7a50, 0x2c3d, 0x4f1a, 0x9b, 0x0e, 0x51, 0x7a, 0x3c, 0x12, 0x88, 0x01);
    // The marker protocol has a null interface and keeps the handle alive until it is ended some
    // other way.
    HandleRec *r = impl->create_handle();
    r->protos.push_back(ProtoRec{impl->intern(marker), nullptr, {}});
    return (EFI_HANDLE)r;
}

EFI_HANDLE Firmware::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    // With a null handle a new one is created and returned. Trouble here is a mistake in the
    // test's setup, so it ends the process instead of returning a status.
    EFI_HANDLE h = handle;
    if (impl->install_one(&h, &guid, interface) != EFI_SUCCESS)
        die("Firmware::install: invalid handle or protocol already installed");
    return h;
}

void Firmware::uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
    HandleRec *r = impl->handle(handle);
    ProtoRec *p = r ? r->find(guid) : nullptr;
    if (!p)
        die("Firmware::uninstall: protocol not installed");
    // Taking the interface from the record itself makes the match certain. The handle ends if this
    // was its last protocol.
    impl->uninstall_one(handle, &guid, p->iface);
}

void *Firmware::protocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
    HandleRec *r = impl->handle(handle);
    ProtoRec *p = r ? r->find(guid) : nullptr;
    // Null means either that the protocol is absent or that it was installed with a null
    // interface.
    return p ? p->iface : nullptr;
}

bool Firmware::valid_handle(EFI_HANDLE handle) const { return impl->handle(handle) != nullptr; }

std::vector<EFI_HANDLE> Firmware::handles() const {
    std::vector<EFI_HANDLE> v;
    for (HandleRec *r : impl->live_with(nullptr))
        v.push_back((EFI_HANDLE)r);
    return v;
}

std::vector<EFI_HANDLE> Firmware::handles_with(const EFI_GUID &guid) const {
    std::vector<EFI_HANDLE> v;
    for (HandleRec *r : impl->live_with(&guid))
        v.push_back((EFI_HANDLE)r);
    return v;
}

EFI_HANDLE Firmware::add_device(const DevicePath &path, EFI_HANDLE handle) {
    // The handle's interface points to this stored copy, which lives as long as the Firmware, so
    // the caller's path may be a temporary.
    impl->device_paths.push_back(path);
    return install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, impl->device_paths.back().get());
}

// Adds up the repeat counts, so an agent that opened the protocol twice in the same way counts
// twice.
size_t Firmware::open_count(EFI_HANDLE handle, const EFI_GUID &guid) const {
    HandleRec *r = impl->handle(handle);
    ProtoRec *p = r ? r->find(guid) : nullptr;
    size_t n = 0;
    if (p)
        for (auto &o : p->opens)
            n += o.count;
    return n;
}

EFI_HANDLE Firmware::make_image(const ImageSpec &spec) {
    // The record is built on the heap first, because li is about to receive pointers into it.
    auto rec = std::make_unique<ImageRec>();
    EFI_LOADED_IMAGE_PROTOCOL &li = rec->li;
    li.Revision = 0x1000;
    li.ParentHandle = spec.parent;
    li.SystemTable = &st_;
    li.DeviceHandle = spec.device_handle;
    if (spec.file_path) {
        rec->file_path = *spec.file_path;
        li.FilePath = rec->file_path->get();
    }
    // Raw bytes take precedence over text. Text is stored with its terminating 0 and counted with
    // it, so 5 characters give 12 bytes; a set has_load_options with empty text gives the 2 bytes
    // of the terminator.
    if (!spec.raw_load_options.empty())
        rec->options = spec.raw_load_options;
    else if (spec.has_load_options || !spec.load_options.empty()) {
        std::u16string o = spec.load_options;
        o.push_back(0);
        rec->options.assign((const uint8_t *)o.data(), (const uint8_t *)o.data() + o.size() * 2);
    }
    if (!rec->options.empty()) {
        li.LoadOptions = rec->options.data();
        li.LoadOptionsSize = (uint32_t)rec->options.size();
    }
    if (spec.copy_image && spec.image_base && spec.image_size) {
        // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded
        // up: 5000 bytes become 8192. ImageSize keeps the exact value.
        rec->copy.reset((uint8_t *)aligned_alloc(4096, (spec.image_size + 4095) & ~(uint64_t)4095));
        memcpy(rec->copy.get(), spec.image_base, spec.image_size);
        li.ImageBase = rec->copy.get();
    } else
        li.ImageBase = const_cast<void *>(spec.image_base);
    // Without a copy ImageBase is the caller's own memory, which then has to outlive the image.
    li.ImageSize = spec.image_size;
    li.ImageCodeType = EfiLoaderCode;
    li.ImageDataType = EfiLoaderData;
    rec->entry = spec.entry;
    EFI_HANDLE h = install(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &rec->li);
    if (spec.device_handle && spec.file_path) {
        auto *dev = (const EFI_DEVICE_PATH_PROTOCOL *)protocol(spec.device_handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
        // The full path is the device's path followed by the file path, and it is installed only
        // if the device handle has a usable path of its own.
        if (dev && device_path_size(dev)) {
            DevicePath full(dev);
            full.append(*spec.file_path);
            rec->full_path = full;
            install(h, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, rec->full_path->get());
        }
    }
    // Moves the owning pointer, not the record, so the interface addresses installed above stay
    // valid.
    impl->images[h] = std::move(rec);
    return h;
}

EFI_LOADED_IMAGE_PROTOCOL *Firmware::loaded_image(EFI_HANDLE image) const {
    auto it = impl->images.find(image);
    // Needs both an image record and a live handle. The result points into the record and dies
    // with it.
    return it != impl->images.end() && impl->handle(image) ? &it->second->li : nullptr;
}

void Firmware::set_load_options(EFI_HANDLE image, std::u16string_view options) {
    auto it = impl->images.find(image);
    if (it == impl->images.end())
        die("set_load_options: not an image handle");
    std::u16string o(options);
    o.push_back(0);
    // The old bytes are replaced and may move, so a LoadOptions pointer read earlier must not be
    // used after this call.
    it->second->options.assign((const uint8_t *)o.data(), (const uint8_t *)o.data() + o.size() * 2);
    it->second->li.LoadOptions = it->second->options.data();
    it->second->li.LoadOptionsSize = (uint32_t)it->second->options.size();
}

void Firmware::set_entry(EFI_HANDLE image, EFI_IMAGE_ENTRY_POINT entry) {
    auto it = impl->images.find(image);
    if (it == impl->images.end())
        die("set_entry: not an image handle");
    // The default StartImage calls this function; an image without an entry succeeds without
    // running anything.
    it->second->entry = entry;
}

EFI_STATUS Firmware::default_load_image(LoadImageCall &call, EFI_HANDLE *out) {
    if (!call.source_given)
        return EFI_NOT_FOUND; // loading from a device path needs an on_load_image hook
    if (!valid_pe(call.source.data(), call.source.size()))
        return EFI_UNSUPPORTED;
    ImageSpec spec;
    spec.parent = call.parent;
    // Points at the bytes in the call record, which will be moved later, so copy_image below is
    // needed to give the image memory of its own.
    spec.image_base = call.source.data();
    spec.image_size = call.source.size();
    spec.copy_image = true;
    if (call.device_path) {
        EFI_DEVICE_PATH_PROTOCOL *rest = call.device_path->get();
        EFI_HANDLE dev = nullptr;
        // Splits the path into the device that matches it best and the remainder. If no handle
        // matches, the image gets the complete path as its file path and no device.
        if (impl->locate_device_path(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &dev) == EFI_SUCCESS) {
            spec.device_handle = dev;
            spec.file_path = DevicePath(rest);
        } else
            spec.file_path = *call.device_path;
    }
    *out = make_image(spec);
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::default_start_image(EFI_HANDLE image) {
    auto it = impl->images.find(image);
    if (it == impl->images.end() || !it->second->entry)
        return EFI_SUCCESS;
    return it->second->entry(image, &st_);
}

EFI_STATUS Firmware::default_unload_image(EFI_HANDLE image) {
    auto it = impl->images.find(image);
    if (it == impl->images.end())
        return EFI_INVALID_PARAMETER;
    ImageRec *rec = it->second.get();
    // An image that never ran can simply be dropped. One that was started must offer an Unload
    // function, and its refusal keeps the image loaded.
    if (rec->started) {
        if (!rec->li.Unload)
            return EFI_UNSUPPORTED;
        EFI_STATUS s = rec->li.Unload(image);
        if (EFI_ERROR(s))
            return s;
    }
    // Looked up again because the Unload function may have changed the handle. All protocols go at
    // once, whoever installed them, and then the record is freed.
    HandleRec *r = impl->handle(image);
    if (r) {
        r->protos.clear();
        r->alive = false;
    }
    impl->images.erase(image);
    return EFI_SUCCESS;
}

void *Firmware::config_table(const EFI_GUID &guid) const {
    for (auto &t : impl->tables)
        if (guid_eq(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

size_t Firmware::config_table_count() const { return impl->tables.size(); }

void Firmware::set_var(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data) {
    // Writes to the store directly, without the checks of SetVariable for attributes, write
    // protection and space. An existing variable keeps its read-only mark and its scripted size
    // answers.
    VarRec *v = impl->find_var(name, guid);
    if (v)
        v->v = Variable{attributes, std::move(data)};
    else
        impl->vars.push_back(VarRec{guid, std::u16string(name), Variable{attributes, std::move(data)}});
}

void Firmware::set_var(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::string_view data) {
    set_var(name, guid, attributes, std::vector<uint8_t>(data.begin(), data.end()));
}

void Firmware::set_var_u16(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes, std::u16string_view text) {
    std::u16string t(text);
    // The terminator becomes part of the data, so a text of 2 characters is stored as 6 bytes.
    t.push_back(0);
    set_var(name, guid, attributes, std::vector<uint8_t>((const uint8_t *)t.data(), (const uint8_t *)t.data() + t.size() * 2));
}

std::optional<Variable> Firmware::var(std::u16string_view name, const EFI_GUID &guid) const {
    VarRec *v = impl->find_var(name, guid);
    if (!v)
        return std::nullopt;
    // Returns a copy, which stays as it is when the variable is later changed or erased.
    return v->v;
}

bool Firmware::erase_var(std::u16string_view name, const EFI_GUID &guid) {
    VarRec *v = impl->find_var(name, guid);
    if (!v)
        return false;
    impl->vars.erase(impl->vars.begin() + (v - impl->vars.data()));
    return true;
}

void Firmware::set_read_only(std::u16string_view name, const EFI_GUID &guid, bool ro) {
    VarRec *v = impl->find_var(name, guid);
    if (!v)
        die("set_read_only: no such variable");
    // Affects writes and deletions through SetVariable. set_var and erase_var still work, so a
    // test can change the variable behind the caller's back.
    v->read_only = ro;
}

void Firmware::set_var_size_answers(std::u16string_view name, const EFI_GUID &guid, std::vector<uint64_t> sizes) {
    VarRec *v = impl->find_var(name, guid);
    if (!v)
        die("set_var_size_answers: no such variable");
    v->size_answers = std::move(sizes);
    // Starts again at the first answer, even if an earlier list was only partly used.
    v->answered = 0;
}

size_t Firmware::var_count() const { return impl->vars.size(); }

uint64_t Firmware::stalled_total() const {
    uint64_t t = 0;
    for (uint64_t s : stalls)
        t += s;
    return t;
}

void Firmware::halt_dump_and_exit(int code) const {
    // Gathers the text of both consoles, with standard error under its own heading and only if it
    // has any.
    std::string out = con_out.utf8();
    if (!std_err.text.empty())
        out += "\n[stderr]\n" + std_err.utf8();
    out += "\n";
    const char *p = out.data();
    size_t left = out.size();
    // write may take only part of the text or be interrupted by a signal, so it is repeated until
    // all is out. Any other error ends the loop, because the process is about to end anyway.
    while (left) {
        ssize_t w = write(2, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        left -= (size_t)w;
    }
    // Ends at once, without running destructors or exit handlers, so a leak checker's report at
    // exit does not replace the chosen code.
    _exit(code);
}

std::vector<Event *> Firmware::live_events() const {
    // The events created by the caller and not yet closed, in creation order; what is left at the
    // end was forgotten.
    std::vector<Event *> v;
    for (auto &e : events)
        if (!e->closed && e.get() != con_in.WaitForKey)
            v.push_back(e.get());
    return v;
}

} // namespace fake
