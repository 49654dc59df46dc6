// Variable reads and writes against the fake firmware's variable store, and the Secure Boot state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "efivars.h"
#include "fake-firmware.h"
#include "util.h"
#include "wiping-pool-ptr.h"

namespace {

class Efivars : public testing::Test {
protected:
    void SetUp() override { fw.bind(ST, BS, RT); }
    void TearDown() override { EXPECT_TRUE(fw.leak_free()) << fw.ledger_report(); }

    static std::vector<uint8_t> text_bytes(std::u16string_view s) {
        std::vector<uint8_t> b((const uint8_t *)s.data(), (const uint8_t *)(s.data() + s.size()));
        b.push_back(0);
        b.push_back(0);
        return b;
    }

    fake::Firmware fw;
};

TEST_F(Efivars, GetRaw) {
    fw.set_var(u"Blob", LOADER_VENDOR_GUID, 7, std::vector<uint8_t>{ 1, 2, 3 });

    void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Blob", &data, &size), EFI_SUCCESS);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(memcmp(data, "\1\2\3", 3), 0);
    EXPECT_TRUE(fw.is_pool(data));
    BS->FreePool(data);

    // Without out-pointers: only whether it exists; nothing stays allocated.
    EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Blob", nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Missing", &data, &size), EFI_NOT_FOUND);
    // The vendor GUID is part of the name.
    EXPECT_EQ(efivar_get_raw(&EFI_GLOBAL_VARIABLE_GUID, u"Blob", nullptr, nullptr), EFI_NOT_FOUND);

    // A failing second read frees the buffer and returns the failure.
    fw.fail(fake::Call::GetVariable, EFI_DEVICE_ERROR, 1);
    EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Blob", &data, &size), EFI_DEVICE_ERROR);
}

// The second GetVariable answers another size than the size query. More than the block holds is
// refused (for a secret, the block goes back wiped); fewer is the data, and a secret's owner keeps
// the whole block with zeros after it.
TEST_F(Efivars, SecondReadAnsweringAnotherSize) {
    fw.set_var(u"Token", LOADER_VENDOR_GUID, 6, std::vector<uint8_t>(8, 0x5a));
    fw.record_freed_pool = true;
    struct {
        uint64_t second;
        EFI_STATUS status;
        size_t size;             // the size handed over (raw read) / the owner's size (secret)
        size_t owner_size;
    } cases[] = {
        { 64, EFI_BAD_BUFFER_SIZE, 0, 0 },
        { 9, EFI_BAD_BUFFER_SIZE, 0, 0 },
        { 5, EFI_SUCCESS, 5, 8 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.second);
        fw.set_var_size_answers(u"Token", LOADER_VENDOR_GUID, { 8, c.second });
        pool_ptr<void> data;
        size_t size = 0;
        EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Token", data.out(), &size), c.status);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(data.get() != nullptr, c.status == EFI_SUCCESS);
        data.reset();

        fw.freed_pool_blocks.clear();
        fw.set_var_size_answers(u"Token", LOADER_VENDOR_GUID, { 8, c.second });
        {
            wiping_pool_ptr<void> token;
            EXPECT_EQ(efivar_get_secret(&LOADER_VENDOR_GUID, u"Token", &token), c.status);
            EXPECT_EQ(token.size(), c.owner_size);
            if (token) {
                std::vector<uint8_t> want(8, 0);
                std::fill(want.begin(), want.begin() + c.size, 0x5a);
                EXPECT_EQ(std::vector<uint8_t>((uint8_t *)token.get(), (uint8_t *)token.get() + 8), want);
            }
        }
        ASSERT_EQ(fw.freed_pool_blocks.size(), 1u);
        EXPECT_EQ(fw.freed_pool_blocks[0].bytes, std::vector<uint8_t>(8, 0)) << "the whole block is wiped";
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }
}

TEST_F(Efivars, SetStr16BytesAndAttributes) {
    EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"Text", u"abc"), EFI_SUCCESS);
    auto v = fw.var(u"Text", LOADER_VENDOR_GUID);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    EXPECT_EQ(v->data, text_bytes(u"abc"));

    // A null value deletes.
    EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"Text", nullptr), EFI_SUCCESS);
    EXPECT_FALSE(fw.var(u"Text", LOADER_VENDOR_GUID));

    // The runtime service's status is returned.
    fw.set_var_u16(u"Locked", LOADER_VENDOR_GUID, 6, u"old");
    fw.set_read_only(u"Locked", LOADER_VENDOR_GUID);
    EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"Locked", u"x"), EFI_WRITE_PROTECTED);
}

TEST_F(Efivars, SetUint64Str16) {
    struct {
        uint64_t value;
        std::u16string text;
    } cases[] = { { 0, u"0" }, { 4294967295u, u"4294967295" }, { UINT64_MAX, u"18446744073709551615" } };
    for (auto &c : cases) {
        ASSERT_EQ(efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"Number", c.value), EFI_SUCCESS);
        auto v = fw.var(u"Number", LOADER_VENDOR_GUID);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->data, text_bytes(c.text));
        EXPECT_EQ(v->attributes, 6u);
    }
}

TEST_F(Efivars, SecureBoot) {
    EXPECT_FALSE(secure_boot_is_enabled());

    struct {
        std::vector<uint8_t> data;
        bool on;
    } cases[] = {
        { { 1 }, true },
        { { 0 }, false },
        { { 0, 1 }, false },  // only the first byte counts
        { { 2, 0 }, true },
    };
    for (auto &c : cases) {
        fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, c.data);
        EXPECT_EQ(secure_boot_is_enabled(), c.on) << (int)c.data[0];
    }

    // Under another vendor it is not the firmware's variable.
    fw.erase_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID);
    fw.set_var(u"SecureBoot", LOADER_VENDOR_GUID, 6, std::vector<uint8_t>{ 1 });
    EXPECT_FALSE(secure_boot_is_enabled());

    // A read that fails counts as off.
    fw.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, std::vector<uint8_t>{ 1 });
    fw.fail(fake::Call::GetVariable, EFI_DEVICE_ERROR);
    EXPECT_FALSE(secure_boot_is_enabled());
    EXPECT_TRUE(secure_boot_is_enabled());
}

TEST_F(Efivars, SecureBootWithoutData) {
    // A firmware that reports the variable with no data at all: off, and nothing read past it.
    static EFI_STATUS(EFIAPI * real)(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *);
    real = fw.rt->GetVariable;
    fw.rt->GetVariable = [](const CHAR16 *name, const EFI_GUID *guid, uint32_t *attr, UINTN *size,
                            void *data) EFIAPI -> EFI_STATUS {
        if (std::u16string_view(name) == u"SecureBoot") {
            *size = 0;
            return EFI_SUCCESS;
        }
        return real(name, guid, attr, size, data);
    };
    EXPECT_FALSE(secure_boot_is_enabled());
    fw.rt->GetVariable = real;
}

} // namespace
