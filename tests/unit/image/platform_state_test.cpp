// Platform state for the kernel proper: Secure Boot state, the memory-overwrite request, SMBIOS
// strings, PCI option ROMs and DMA quiescing, and the Apple firmware paths.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acpi.h"
#include "apple.h"
#include "boot-params.h"
#include "console-text.h"
#include "fake-firmware.h"
#include "memory-map.h"
#include "pci.h"
#include "efi.h"
#include "platform-state.h"
#include "stub-console.h"
#include "stub-firmware.h"

namespace {


// Runs the boot stub's platform code against fake firmware: a test sets variables or installs
// protocols, calls one function, and checks its result, the console text, the fake devices and the
// pool ledger. Fakes that need state put the protocol structure first, so a callback can cast the
// protocol pointer back to the fake; callbacks that get no such pointer record into globals, which
// tests clear before use. efi_system_table must point at a live fake firmware before a call and is
// cleared before that firmware is destroyed.
constexpr uint32_t NV_BS_RT = 7, BS_RT = 6;

// The firmware member exists before the constructor body takes its table, and the destructor body
// drops the global pointer before the member goes away. Level 5 prints errors but not information
// lines.
struct PlatformTest : testing::Test {
    fake::Firmware fw;
    PlatformTest() {
        efi_system_table = fw.st;
        firmware_is_64bit = 1;
        log_level = 5;
    }
    ~PlatformTest() override { efi_system_table = nullptr; }
};

TEST(SecureBootState, VariablesDecideTheState) {
    struct Case {
        const char *name;
        // An empty optional means the variable is not set at all, which differs from a value of 0:
        // a missing SetupMode still counts as Secure Boot on.
        std::optional<uint8_t> secure_boot, setup_mode, mok;
        // A MokSBStateRT of 1 turns the result to off only when the variable is volatile. With
        // attributes 7, which include the non-volatile bit, it is ignored and the state stays 3.
        uint32_t mok_attributes;
        // 2 is disabled and 3 is enabled; 1, for a state that could not be read, has its own test.
        uint8_t want;
    };
    const Case cases[] = {
        {"no SecureBoot", std::nullopt, 0, 1, BS_RT, 2},
        {"off", 0, 0, std::nullopt, 0, 2},
        {"setup mode", 1, 1, std::nullopt, 0, 2},
        {"on", 1, 0, std::nullopt, 0, 3},
        {"on, no SetupMode", 1, std::nullopt, std::nullopt, 0, 3},
        {"volatile MokSBStateRT 1", 1, 0, 1, BS_RT, 2},
        {"non-volatile MokSBStateRT 1", 1, 0, 1, NV_BS_RT, 3},
        {"volatile MokSBStateRT 0", 1, 0, 0, BS_RT, 3},
    };
    for (const Case &c : cases) {
        // Variables stay in the firmware they were set in, so each row gets a new one.
        fake::Firmware fw;
        efi_system_table = fw.st;
        log_level = 10;   // the enabled line is at information level
        if (c.secure_boot)
            fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, std::vector<uint8_t>{*c.secure_boot});
        if (c.setup_mode)
            fw.set_var(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, BS_RT, std::vector<uint8_t>{*c.setup_mode});
        if (c.mok)
            fw.set_var(u"MokSBStateRT", SHIM_LOCK_PROTOCOL_GUID, c.mok_attributes, std::vector<uint8_t>{*c.mok});
        EXPECT_EQ(secure_boot_state(), c.want) << c.name;
        EXPECT_EQ(console_text(fw), c.want == 3 ? "EFI stub: UEFI Secure Boot is enabled.\n" : "") << c.name;
        // A missing SecureBoot variable settles the answer at once, so neither of the other two is
        // read.
        if (!c.secure_boot)
            EXPECT_EQ(fw.calls(fake::Call::GetVariable), 1u) << c.name;
        efi_system_table = nullptr;
    }
    log_level = 5;
}

TEST_F(PlatformTest, SecureBootUnreadableIsUnknown) {
    fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, std::vector<uint8_t>{1});
    // A device error is not the same as a missing variable: the latter means disabled, this one
    // gives 1 and an error line.
    fw.fail(fake::Call::GetVariable, EFI_DEVICE_ERROR);
    EXPECT_EQ(secure_boot_state(), 1);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");
}

TEST_F(PlatformTest, MemoryOverwriteIsArmedOnlyWhenPresent) {
    arm_memory_overwrite();
    // The request is only ever updated: when the firmware does not offer the variable, nothing is
    // written, so none is created.
    EXPECT_EQ(fw.calls(fake::Call::SetVariable), 0u);
    fw.set_var(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid, NV_BS_RT, std::vector<uint8_t>{0});
    arm_memory_overwrite();
    auto v = fw.var(u"MemoryOverwriteRequestControl", memory_overwrite_request_guid);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, std::vector<uint8_t>{1});
    // The write has to repeat the attributes the variable already had.
    EXPECT_EQ(v->attributes, NV_BS_RT);
}

// ---------------------------------------------------------------- SMBIOS

// An SMBIOS protocol over a list of records (type, formatted bytes, strings).
struct FakeSmbios {
    SMBIOS_PROTOCOL proto{};
    std::vector<std::vector<uint8_t>> records;
    static EFI_STATUS EFIAPI get_next(SMBIOS_PROTOCOL *p, uint16_t *handle, uint8_t *type, SMBIOS_RECORD_HEADER **record,
                                      EFI_HANDLE *) {
        // The cast works because proto is the first member, so both have the same address.
        FakeSmbios *s = reinterpret_cast<FakeSmbios *>(p);
        // A search begins with the reserved handle. Any other handle means a record was already
        // handed out, so a caller that goes on gets the end of the list.
        if (*handle != SMBIOS_HANDLE_PI_RESERVED)
            return EFI_NOT_FOUND;
        // A null type matches any record; otherwise the first byte of the record, its type, must
        // be equal.
        for (auto &r : s->records)
            if (!type || r[0] == *type) {
                *record = (SMBIOS_RECORD_HEADER *)r.data();
                *handle = 1;
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    FakeSmbios() { proto.GetNext = get_next; }
    // A type-1 record with the product name as string `product_number`.
    void add_system(uint8_t product_number, std::vector<std::string> strings) {
        // The 8 formatted bytes are type, length, a two-byte handle and four string numbers. The
        // maker is string 1, and the product number sits at offset 5.
        std::vector<uint8_t> r = {1, 8, 0x10, 0, 1, product_number, 0, 0};
        for (auto &s : strings) {
            r.insert(r.end(), s.begin(), s.end());
            r.push_back(0);
        }
        // The string area ends with two zero bytes. A last string supplies the first of them
        // itself, so only an empty list needs an extra one.
        if (strings.empty())
            r.push_back(0);
        r.push_back(0);
        records.push_back(r);
    }
};

TEST_F(PlatformTest, SmbiosRecordStrings) {
    FakeSmbios smbios;
    EXPECT_EQ(smbios_find_record(1), nullptr);
    fw.install(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &smbios.proto);
    // The protocol is there now but holds no records, which must give null just as a missing
    // protocol does.
    EXPECT_EQ(smbios_find_record(1), nullptr);
    smbios.add_system(2, {"Maker", "Model", "v1"});
    const SMBIOS_RECORD_HEADER *r = smbios_find_record(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(smbios_find_record(2), nullptr);
    struct Case {
        uint8_t number;
        const char *want;
    };
    // Strings count from 1, and 0 is taken as the first. With three strings, number 4 lands on the
    // closing zero byte and reads as empty; from 5 on the search is past the end and gives null.
    for (const Case &c : {Case{0, "Maker"}, Case{1, "Maker"}, Case{2, "Model"}, Case{3, "v1"}, Case{4, ""}, Case{5, nullptr},
                          Case{9, nullptr}}) {
        const char *s = smbios_record_string(r, &c.number);
        if (c.want)
            EXPECT_STREQ(s, c.want) << int(c.number);
        else
            EXPECT_EQ(s, nullptr) << int(c.number);
    }
    const uint8_t one = 1;
    EXPECT_EQ(smbios_record_string(nullptr, &one), nullptr);
}

// ---------------------------------------------------------------- PCI

// A PCI I/O instance over 256 bytes of configuration space.
struct FakePci {
    PCI_IO_PROTOCOL proto{};
    uint8_t config[256]{};
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    std::vector<uint8_t> rom;
    // Failing by offset lets a test break one field, such as the device ID at 2, while the vendor
    // ID at 0 still reads.
    std::vector<uint32_t> fail_reads;   // configuration offsets whose read fails
    bool fail_location = false, fail_write = false;
    int writes = 0;

    static FakePci *self(PCI_IO_PROTOCOL *p) { return reinterpret_cast<FakePci *>(p); }
    static EFI_STATUS EFIAPI read(PCI_IO_PROTOCOL *p, PCI_IO_WIDTH width, uint32_t offset, UINTN count, void *buffer) {
        FakePci *f = self(p);
        for (uint32_t o : f->fail_reads)
            if (o == offset)
                return EFI_DEVICE_ERROR;
        // The width is a power of two: width 1 with count 1 is 2 bytes, width 2 is 4.
        const size_t n = (size_t(1) << width) * count;
        if (offset + n > sizeof f->config)
            return EFI_UNSUPPORTED;
        memcpy(buffer, f->config + offset, n);
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI write(PCI_IO_PROTOCOL *p, PCI_IO_WIDTH width, uint32_t offset, UINTN count, void *buffer) {
        FakePci *f = self(p);
        if (f->fail_write)
            return EFI_DEVICE_ERROR;
        memcpy(f->config + offset, buffer, (size_t(1) << width) * count);
        // Only writes that succeed are counted, so zero shows that a device was left alone.
        f->writes++;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI location(PCI_IO_PROTOCOL *p, UINTN *s, UINTN *b, UINTN *d, UINTN *fn) {
        FakePci *f = self(p);
        if (f->fail_location)
            return EFI_DEVICE_ERROR;
        *s = f->segment, *b = f->bus, *d = f->device, *fn = f->function;
        return EFI_SUCCESS;
    }
    FakePci(uint16_t vendor, uint16_t device_id, uint16_t class_word, UINTN bus_number = 0) {
        proto.Pci.Read = read;
        proto.Pci.Write = write;
        proto.GetLocation = location;
        memcpy(config, &vendor, 2);
        memcpy(config + 2, &device_id, 2);
        // The word at 0x0a holds the subclass in its low byte and the class in its high byte, so
        // 0x0604 is a PCI-to-PCI bridge and 0x0300 a VGA display controller.
        memcpy(config + 0x0a, &class_word, 2);
        bus = bus_number;
    }
    // The protocol points into the vector owned by this object, so the object must outlive the
    // call under test and must not be copied. The size is given separately from the bytes.
    void set_rom(std::vector<uint8_t> bytes, uint64_t size) {
        rom = std::move(bytes);
        proto.RomImage = rom.data();
        proto.RomSize = size;
    }
    uint16_t command() const { return uint16_t(config[4] | config[5] << 8); }
    void set_command(uint16_t c) { memcpy(config + 4, &c, 2); }
};

// The walk ends at a zero next field, so it must only be given a list that ends; the looping-list
// test checks its links directly.
std::vector<const extra_data_node *> nodes_of(const boot_param_page &page) {
    std::vector<const extra_data_node *> out;
    for (uint64_t a = page.header.extra_data; a; a = ((const extra_data_node *)(uintptr_t)a)->next)
        out.push_back((const extra_data_node *)(uintptr_t)a);
    return out;
}

TEST_F(PlatformTest, OptionRomNodesAndTheirLimits) {
    FakePci nic(0x8086, 0x100e, 0x0200, 1), plain(0x1234, 0x1111, 0x0100), largest(0x1af4, 0x1000, 0x0200),
        oversized(0x1af4, 0x1001, 0x0200), unreadable(0x10ec, 0x8139, 0x0200), no_location(0x10ec, 0x8029, 0x0200);
    nic.device = 3;
    nic.function = 1;
    nic.segment = 2;
    nic.set_rom({0x55, 0xaa, 0x01, 0x02, 0x03}, 5);
    largest.set_rom(std::vector<uint8_t>(PCI_ROM_SIZE_MAX, 0x5a), PCI_ROM_SIZE_MAX);
    std::vector<uint8_t> big(16);
    // Only 16 bytes stand behind the claimed size, so the ROM has to be refused by its size before
    // any of it is read.
    oversized.proto.RomImage = big.data();
    oversized.proto.RomSize = PCI_ROM_SIZE_MAX + 1;
    unreadable.set_rom({1, 2}, 2);
    unreadable.fail_reads = {2};
    no_location.set_rom({1}, 1);
    // Without a location no node is made, and no message is printed either: the only console line
    // expected below comes from the unreadable device ID.
    no_location.fail_location = true;
    for (FakePci *p : {&nic, &plain, &largest, &oversized, &unreadable, &no_location})
        fw.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &p->proto);

    boot_param_page page{};
    // An existing node stays first.
    extra_data_node first{};
    first.type = 1;
    page.header.extra_data = (uint64_t)(uintptr_t)&first;
    setup_pci_option_roms(&page);
    auto nodes = nodes_of(page);
    // The existing node, the network card and the largest allowed ROM remain; the device without a
    // ROM and the three faulty ones add nothing.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], &first);
    const extra_data_node *n = nodes[1];
    EXPECT_EQ(n->type, 3u);
    // The length covers the 0x30 bytes of the record before the ROM plus the 5 ROM bytes, but not
    // the node's own header.
    EXPECT_EQ(n->len, 0x30u + 5);
    const pci_rom_record *r = (const pci_rom_record *)n->data;
    EXPECT_EQ(r->vendor_id, 0x8086);
    EXPECT_EQ(r->device_id, 0x100e);
    EXPECT_EQ(r->rom_size, 5u);
    EXPECT_EQ(r->segment, 2u);
    EXPECT_EQ(r->bus, 1u);
    EXPECT_EQ(r->device, 3u);
    EXPECT_EQ(r->function, 1u);
    EXPECT_EQ(r->reserved, 0u);
    EXPECT_EQ(std::vector<uint8_t>(r->rom, r->rom + 5), nic.rom);
    const pci_rom_record *l = (const pci_rom_record *)nodes[2]->data;
    EXPECT_EQ(l->device_id, 0x1000);
    EXPECT_EQ(l->rom_size, PCI_ROM_SIZE_MAX);
    EXPECT_EQ(l->rom[PCI_ROM_SIZE_MAX - 1], 0x5a);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Failed to read rom->devid\n");
    // Only the two recorded nodes are still allocated (and the handle buffer went back).
    EXPECT_EQ(fw.live_pool().size(), 2u) << fw.ledger_report();
    EXPECT_TRUE(fw.errors().empty()) << fw.ledger_report();
    // The nodes are meant to outlive the call, so the test that received them has to free them.
    for (auto *node : {nodes[1], nodes[2]})
        fw.bs->FreePool((void *)node);
}

TEST_F(PlatformTest, OptionRomAllocationFailureAndNoPciDevices) {
    boot_param_page page{};
    setup_pci_option_roms(&page);
    EXPECT_EQ(page.header.extra_data, 0u);
    FakePci nic(0x8086, 0x100e, 0x0200);
    nic.set_rom({1, 2, 3}, 3);
    fw.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &nic.proto);
    // The node takes 0x40 bytes of headers plus the 3 ROM bytes. Matching that exact size lets
    // other allocations, such as the handle buffer, succeed.
    fw.fail_when(fake::Call::AllocatePool, EFI_OUT_OF_RESOURCES,
                 [](const fake::CallContext &c) { return c.size == 3 + 0x40; });
    setup_pci_option_roms(&page);
    EXPECT_EQ(page.header.extra_data, 0u);
    // The console holds the text of both calls, so this also shows that the first call, without
    // PCI devices, printed nothing.
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Failed to allocate memory for 'rom'\n");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// The disconnect callback gets handles but no pointer to the test, so the list has to be a global.
std::vector<EFI_HANDLE> disconnected;
EFI_STATUS EFIAPI record_disconnect(EFI_HANDLE h, EFI_HANDLE, EFI_HANDLE) {
    disconnected.push_back(h);
    return EFI_SUCCESS;
}

TEST_F(PlatformTest, QuiescingDisconnectsOffBusZeroAndStopsBridges) {
    FakePci root_bridge(0x8086, 0x29c0, 0x0604, 0), vga(0x1234, 0x1111, 0x0300, 2), nic(0x8086, 0x100e, 0x0200, 2),
        bus0_nic(0x8086, 0x10d3, 0x0200, 0), idle_bridge(0x1b36, 0x0001, 0x0604, 1), stuck_bridge(0x1b36, 0x0001, 0x0604, 3);
    // Command bits 0, 1 and 2 are I/O, memory and bus mastering. Clearing bit 2 turns 7 into 3,
    // while 3 needs no write.
    root_bridge.set_command(0x0007);
    idle_bridge.set_command(0x0003);
    stuck_bridge.set_command(0x0006);
    stuck_bridge.fail_write = true;
    nic.set_command(0x0006);
    std::vector<EFI_HANDLE> handles;
    for (FakePci *p : {&root_bridge, &vga, &nic, &bus0_nic, &idle_bridge, &stuck_bridge})
        handles.push_back(fw.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &p->proto));
    disconnected.clear();
    fw.bs->DisconnectController = record_disconnect;
    quiesce_pci_dma();
    // Bus 0 devices and display controllers keep their drivers.
    EXPECT_EQ(disconnected, (std::vector<EFI_HANDLE>{handles[2], handles[4], handles[5]}));
    EXPECT_EQ(root_bridge.command(), 0x0003);   // bus 0 bridge stopped all the same
    EXPECT_EQ(idle_bridge.writes, 0);           // bit already clear: not written
    EXPECT_EQ(nic.command(), 0x0006);           // only bridges are touched
    EXPECT_EQ(vga.writes, 0);
    // The bridge that refuses the write produces the one error line, and the walk goes on without
    // leaking.
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(PlatformTest, QuiescingWithoutPciDevices) {
    quiesce_pci_dma();
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Failed to locate PCI I/O handles\n");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

// ---------------------------------------------------------------- Apple firmware

struct FakeProperties {
    APPLE_PROPERTIES_PROTOCOL proto{};
    std::vector<uint8_t> data;
    // Returned only when a buffer is passed, so the size query still works and the failure hits
    // the call that fetches the data.
    EFI_STATUS fail_data_call = EFI_SUCCESS;
    int calls = 0;
    uint32_t grow_once = 0;   // bytes the data grows by after the size query
    bool grow_always = false; // ... and by one byte at every call after that
    static EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL *p, void *buffer, uint32_t *size) {
        FakeProperties *f = reinterpret_cast<FakeProperties *>(p);
        f->calls++;
        // The first call is the size query. With 6 bytes and grow_once at 4, it reports 6, the
        // second call finds 10 and answers that the buffer is too small, and the third copies all
        // 10.
        if ((f->calls == 2 && f->grow_once) || (f->calls > 2 && f->grow_always))
            f->data.resize(f->data.size() + (f->calls == 2 ? f->grow_once : 1), 0xee);
        if (buffer && f->fail_data_call != EFI_SUCCESS)
            return f->fail_data_call;
        // A null or short buffer gets the needed size back, which is what lets the caller allocate
        // again and retry.
        if (!buffer || *size < f->data.size()) {
            *size = (uint32_t)f->data.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, f->data.data(), f->data.size());
        *size = (uint32_t)f->data.size();
        return EFI_SUCCESS;
    }
    FakeProperties(std::vector<uint8_t> bytes, UINTN version = APPLE_PROPERTIES_VERSION) : data(std::move(bytes)) {
        proto.version = version;
        proto.get_all = get_all;
    }
};

// The set-OS calls take only a string, with no protocol pointer, so the record and the status to
// return are globals.
std::vector<std::string> set_os_calls;
EFI_STATUS set_os_status = EFI_SUCCESS;
struct FakeSetOs {
    APPLE_SET_OS_PROTOCOL proto{};
    static EFI_STATUS EFIAPI version(const char *v) {
        set_os_calls.push_back(std::string("version ") + v);
        return set_os_status;
    }
    static EFI_STATUS EFIAPI vendor(const char *v) {
        set_os_calls.push_back(std::string("vendor ") + v);
        return set_os_status;
    }
    explicit FakeSetOs(uint64_t v) {
        proto.version = v;
        proto.set_os_version = version;
        proto.set_os_vendor = vendor;
    }
};

TEST_F(PlatformTest, AppleDevicePropertiesNode) {
    boot_param_page page{};
    setup_apple_properties(&page);   // no protocol
    EXPECT_EQ(page.header.extra_data, 0u);

    FakeProperties props({1, 2, 3, 4, 5, 6}, APPLE_PROPERTIES_VERSION);
    props.grow_once = 4;   // the first buffer is too small: the loop asks again
    EFI_HANDLE h = fw.install(nullptr, apple_properties_guid, &props.proto);
    setup_apple_properties(&page);
    auto nodes = nodes_of(page);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->type, 5u);
    EXPECT_EQ(nodes[0]->len, 10u);
    // The copy must include the four bytes that appeared after the size query.
    EXPECT_EQ(std::vector<uint8_t>(nodes[0]->data, nodes[0]->data + 10), props.data);
    EXPECT_EQ(props.calls, 3);
    EXPECT_EQ(fw.live_pool().size(), 1u);
    fw.bs->FreePool((void *)nodes[0]);
    // The first fake is removed so that the next lookup finds the one installed after it.
    fw.uninstall(h, apple_properties_guid);

    // A failing get_all hands on no node.
    page = {};
    FakeProperties broken({1, 2, 3});
    broken.fail_data_call = EFI_DEVICE_ERROR;
    h = fw.install(nullptr, apple_properties_guid, &broken.proto);
    setup_apple_properties(&page);
    EXPECT_EQ(page.header.extra_data, 0u);
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    fw.uninstall(h, apple_properties_guid);

    // Properties whose size grows at every call: a few tries, then none are handed on.
    FakeProperties growing({1, 2, 3});
    growing.grow_once = 1;
    growing.grow_always = true;
    h = fw.install(nullptr, apple_properties_guid, &growing.proto);
    setup_apple_properties(&page);
    EXPECT_EQ(page.header.extra_data, 0u);
    // One size query and then four tries, each finding one byte more than its buffer holds: 3
    // bytes are reported, then 4, 5, 6 and 7.
    EXPECT_EQ(growing.calls, 1 + (int)APPLE_PROPERTIES_TRIES);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Device properties still too large after 4 tries, skipping them\n");
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    fw.uninstall(h, apple_properties_guid);
    // Console text accumulates, so the record is emptied before the next exact comparison.
    fw.con_out.reset_record();

    FakeProperties newer({1}, 0x20000);
    fw.install(nullptr, apple_properties_guid, &newer.proto);
    setup_apple_properties(&page);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Unsupported properties proto version\n");
    // The version is checked before the protocol is used, so get_all is not called even for the
    // size.
    EXPECT_EQ(newer.calls, 0);
}

// A loader's extra-data list that loops (or runs past EXTRA_DATA_NODES_MAX nodes) gets no new
// node: the walk ends, and the nodes that were to be appended are freed.
TEST_F(PlatformTest, ExtraDataListThatNeverEnds) {
    FakePci nic(0x8086, 0x100e, 0x0200);
    nic.set_rom({1, 2, 3}, 3);
    fw.install(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &nic.proto);
    FakeProperties props({1, 2, 3});
    fw.install(nullptr, apple_properties_guid, &props.proto);
    std::vector<extra_data_node> loop(3);
    for (size_t i = 0; i < loop.size(); i++)
        loop[i].next = (uint64_t)(uintptr_t)&loop[(i + 1) % loop.size()];
    boot_param_page page{};
    page.header.extra_data = (uint64_t)(uintptr_t)&loop[0];
    setup_pci_option_roms(&page);
    setup_apple_properties(&page);
    EXPECT_EQ(console_text(fw), "EFI stub: ERROR: Extra-data list too long: PCI option ROMs not passed on\n"
                                "EFI stub: ERROR: Extra-data list too long: device properties not passed on\n");
    for (size_t i = 0; i < loop.size(); i++)
        EXPECT_EQ(loop[i].next, (uint64_t)(uintptr_t)&loop[(i + 1) % loop.size()]) << "the loader's list is left as it is";
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();

    // The bound: a list of EXTRA_DATA_NODES_MAX - 1 nodes takes one more, a full one none.
    std::vector<extra_data_node> chain(EXTRA_DATA_NODES_MAX);
    for (size_t i = 0; i + 1 < chain.size(); i++)
        chain[i].next = (uint64_t)(uintptr_t)&chain[i + 1];
    page.header.extra_data = (uint64_t)(uintptr_t)&chain[1];
    EXPECT_EQ(extra_data_append(&page, &chain[0]), extra_data_link::LINKED);
    EXPECT_EQ(chain.back().next, (uint64_t)(uintptr_t)&chain[0]);
    extra_data_node one_more{};
    EXPECT_EQ(extra_data_append(&page, &one_more), extra_data_link::LIST_TOO_LONG);
}

TEST(AppleSetOs, ListedModelsAndProtocolVersions) {
    struct Case {
        // The model must match a listed name in full: both a longer name, MacBookPro15,1x, and a
        // shorter one, MacBookPro15, lead to no call.
        const char *product;
        uint8_t number;
        // From version 2 on the vendor is set and then the OS version, version 1 sets only the OS
        // version, and version 0 sets neither.
        uint64_t version;
        // A failed vendor call does not stop the version call: both are made, and each prints its
        // own error.
        EFI_STATUS status;
        std::vector<std::string> calls;
        const char *console;
    };
    const Case cases[] = {
        {"MacBookPro15,1", 2, 2, EFI_SUCCESS, {"vendor Apple Inc.", "version Mac OS X 10.9"}, ""},
        {"MacBookPro16,4", 2, 1, EFI_SUCCESS, {"version Mac OS X 10.9"}, ""},
        {"MacBookPro11,3", 2, 0, EFI_SUCCESS, {}, ""},
        {"MacBookPro15,1x", 2, 2, EFI_SUCCESS, {}, ""},
        {"MacBookPro15", 2, 2, EFI_SUCCESS, {}, ""},
        {"MacBookPro15,1", 0, 2, EFI_SUCCESS, {}, ""},   // number 0: the first string, the maker
        {"MacBookPro13,3", 2, 3, EFI_DEVICE_ERROR, {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\n"
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\n"},
    };
    for (const Case &c : cases) {
        fake::Firmware fw;
        efi_system_table = fw.st;
        log_level = 5;
        FakeSmbios smbios;
        // The maker is string 1 and the model string 2, so a row with number 2 reads the model.
        smbios.add_system(c.number, {"Apple Inc.", c.product});
        fw.install(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &smbios.proto);
        FakeSetOs set_os(c.version);
        fw.install(nullptr, apple_set_os_guid, &set_os.proto);
        set_os_calls.clear();
        // The callbacks return this global, so it is set before the call, and put back to success
        // after the last row.
        set_os_status = c.status;
        apple_set_os();
        EXPECT_EQ(set_os_calls, c.calls) << c.product;
        EXPECT_EQ(console_text(fw), c.console) << c.product;
        efi_system_table = nullptr;
    }
    set_os_status = EFI_SUCCESS;
}

} // namespace
