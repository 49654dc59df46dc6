// The EFI stub's firmware accessors: each firmware service in its two forms (see stub-firmware.h).
#include "stub-firmware.h"

#include "firmware-release.h"
#include "platform-protocols.h"

// Reaches UEFI firmware that may be 64-bit or 32-bit, picking the form of a call at run time from
// firmware_is_64bit. The 64-bit branch uses the typed tables directly; the 32-bit branch finds a
// function by its IA-32 offset, passes 4-byte slots through ia32_call and widens what comes back.
// Outputs whose size differs between the widths go through native_out or pointer_out: build it,
// pass slot(), call, then store(). efi_system_table must be set before a service is used, and
// efi_exit_boot_services sets the flag that makes later boot-service calls return early.
EFI_SYSTEM_TABLE *efi_system_table;
extern "C" {
// Starts as 1, so code that runs before a 32-bit entry clears it would take the 64-bit branches.
// It has C linkage, which gives it an unmangled symbol name.
uint8_t firmware_is_64bit = 1;
}
// Goes true on the first attempt and is not reset here, even if that attempt fails. The guards
// test this flag, not boot_services_exited.
bool exit_boot_services_called;
bool boot_services_exited;

#if KELVARN_HOST
// Host builds put their fake firmware here. The args array lives in the caller's frame, so a hook
// must copy what it wants to keep after returning.
uint32_t (*stub_host_call_32bit)(uint64_t function, const uint64_t args[8]);

// Stands in for the real thunk on the host. It hands over the full 64-bit slots, without cutting
// them to their low halves.
extern "C" uint32_t call_32bit_service(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                       uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    // With no hook the result is an error in 32-bit form, which status_from_32 turns into
    // 0x8000000000000003.
    return stub_host_call_32bit ? stub_host_call_32bit(function, args) : 0x80000003u;
}
#endif

namespace {

// Valid only on 64-bit firmware: on IA-32 the BootServices member lies at another offset and is 4
// bytes wide.
EFI_BOOT_SERVICES *bs64() { return efi_system_table->BootServices; }
// Returned untyped on purpose, because the members of EFI_BOOT_SERVICES do not sit at their C++
// offsets in this table. Use the result only with BS32 offsets.
const void *bs32() { return ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_BOOT_SERVICES); }
// The runtime counterpart of bs32, to be paired with RT32 offsets.
const void *rt32() { return ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_RUNTIME_SERVICES); }

// Keeps the table header at its size and halves the distance after it. LocateProtocol at 64-bit
// offset 0x140 (320) gives 24 + (320 - 24) / 2 = 172, which is 0xac. This holds only while the
// members after the header are pointer-sized.
constexpr uint32_t BS(size_t offset_64) { return ia32_offset(offset_64, ia32::TABLE_HEADER); }
#define BS32(member) BS(offsetof(EFI_BOOT_SERVICES, member))
#define RT32(member) BS(offsetof(EFI_RUNTIME_SERVICES, member))
// The DXE services table also begins with an EFI_TABLE_HEADER, so the same conversion serves it.
#define DXE32(member) BS(offsetof(EFI_DXE_SERVICES, member))
// Protocols whose members are all pointers.
#define PROTO32(type, member) IA32_MEMBER(type, member, 0)
// Protocols that start with a u64 revision.
#define REV_PROTO32(type, member) IA32_MEMBER(type, member, 8)

// Once ExitBootServices has been called only GetMemoryMap and ExitBootServices remain.
#define BOOT_SERVICES_ONLY_BEFORE_EXIT                                                                                 \
    if (exit_boot_services_called)                                                                                     \
        return EFI_UNSUPPORTED;

// A native-width output read back through its 32-bit form.
struct native_out {
    // The caller's variable, 8 bytes wide here; it may be null for an output the caller does not
    // want.
    UINTN *target;
    uint32_t value;
    // Loads the caller's value first, because some of these are in-out: a buffer size has to reach
    // the firmware before it is overwritten. Only the low 32 bits go in.
    explicit native_out(UINTN *t) : target(t), value(t ? (uint32_t)*t : 0) {}
    // A null target gives a null slot, so the firmware sees the same absent argument the caller
    // passed. The address points into this object, which must outlive the call and lie below 4
    // GiB, since the thunk passes only its low half.
    uint32_t *slot() { return target ? &value : nullptr; }
    // Must run after the call. Writing the whole UINTN clears its upper half, which the firmware
    // could not do through a 4-byte pointer.
    void store() {
        if (target)
            *target = value;
    }
};
// The pointer version of native_out. The value starts at 0 instead of the caller's pointer, so if
// the firmware writes nothing, store() leaves null in the target. An in-out pointer has to be
// loaded by hand, as efi_locate_device_path does.
struct pointer_out {
    void **target;
    uint32_t value = 0;
    explicit pointer_out(void **t) : target(t) {}
    uint32_t *slot() { return target ? &value : nullptr; }
    void store() {
        if (target)
            *target = (void *)(uintptr_t)value;
    }
};

} // namespace

// ---------------------------------------------------------------- system table
uint64_t table_signature(const void *table) {
    uint64_t v;
    // Copied bytewise, so the table pointer needs no particular alignment or type.
    __builtin_memcpy(&v, table, sizeof v);
    return v;
}
// Needs no width test: the table header comes first and has the same layout on both widths.
uint32_t system_table_revision() { return efi_system_table->Hdr.Revision; }

const CHAR16 *firmware_vendor() {
    if (firmware_is_64bit)
        return efi_system_table->FirmwareVendor;
    return (const CHAR16 *)ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_FIRMWARE_VENDOR);
}

// The count is a native word, so the 32-bit form reads 4 bytes and zero-extends them.
uint64_t config_table_count() {
    if (firmware_is_64bit)
        return efi_system_table->NumberOfTableEntries;
    return ia32_read_u32(efi_system_table, ia32::SYSTEM_TABLE_TABLE_COUNT);
}

void config_table_entry(uint64_t i, EFI_GUID *guid, void **table) {
    if (firmware_is_64bit) {
        // On 64-bit firmware an entry is a GUID and an 8-byte pointer, so ordinary array indexing
        // has the right stride.
        const EFI_CONFIGURATION_TABLE &e = efi_system_table->ConfigurationTable[i];
        *guid = e.VendorGuid;
        *table = e.VendorTable;
        return;
    }
    const uint8_t *entries = (const uint8_t *)ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_CONFIGURATION_TABLE);
    // IA-32 entries are 20 bytes apart, not 24. Entry 2 starts at byte 40, with its table pointer
    // at byte 56; indexing the C++ type would drift by 4 bytes per entry.
    const uint8_t *e = entries + i * ia32::CONFIGURATION_ENTRY_SIZE;
    __builtin_memcpy(guid, e, sizeof *guid);
    *table = ia32_read_pointer(e, sizeof(EFI_GUID));
}

// ---------------------------------------------------------------- boot services
EFI_STATUS efi_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t pages,
                              EFI_PHYSICAL_ADDRESS *address) {
    // The macro holds a hidden return of EFI_UNSUPPORTED, so it fits only functions returning
    // EFI_STATUS. Functions with another return type, such as efi_exit and text_to_device_path,
    // write the test out themselves.
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->AllocatePages(type, memory_type, pages, address);
    // The address is a 64-bit in-out value: the firmware reads and writes all of it.
    return status_from_32(ia32_call(bs32(), BS32(AllocatePages), (uint32_t)type, (uint32_t)memory_type,
                                    lo32(pages), address));
}

EFI_STATUS efi_free_pages(EFI_PHYSICAL_ADDRESS address, uint64_t pages) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->FreePages(address, pages);
    // The address is passed by value here and takes two slots, while efi_allocate_pages passes a
    // pointer to it in one. The page count is a native word and takes one.
    return status_from_32(ia32_call(bs32(), BS32(FreePages), lo32(address), hi32(address), lo32(pages)));
}

// Has no guard, since a failed ExitBootServices is followed by a fresh map and another try, when
// exit_boot_services_called is already true.
EFI_STATUS efi_get_memory_map(UINTN *map_size, void *descriptors, UINTN *map_key, UINTN *descriptor_size,
                              uint32_t *descriptor_version) {
    if (firmware_is_64bit)
        return bs64()->GetMemoryMap(map_size, (EFI_MEMORY_DESCRIPTOR *)descriptors, map_key, descriptor_size,
                                    descriptor_version);
    native_out size(map_size), key(map_key), dsize(descriptor_size);
    const uint32_t s = ia32_call(bs32(), BS32(GetMemoryMap), size.slot(), descriptors, key.slot(), dsize.slot(),
                                 descriptor_version);
    // Stored whatever the status: when the buffer is too small, the firmware reports the size it
    // needs through this value.
    size.store();
    key.store();
    dsize.store();
    return status_from_32(s);
}

EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, void **block) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->AllocatePool(type, size, block);
    // Without this test lo32 would shorten the request: 0x100000010 bytes would become a
    // successful allocation of 16.
    if (size > UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;
    pointer_out out(block);
    const uint32_t s = ia32_call(bs32(), BS32(AllocatePool), (uint32_t)type, lo32(size), out.slot());
    // On failure the caller's pointer keeps its old value, unlike the lookups below, which store
    // in either case.
    if (s == 0)
        out.store();
    return status_from_32(s);
}

EFI_STATUS efi_free_pool(void *block) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->FreePool(block);
    return status_from_32(ia32_call(bs32(), BS32(FreePool), block));
}

// On 32-bit firmware a failed lookup still overwrites *interface, with null if the firmware left
// the slot alone. Callers must go by the status and not expect an earlier value to survive.
EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, const EFI_GUID &protocol, void **interface) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->HandleProtocol(handle, &protocol, interface);
    pointer_out out(interface);
    const uint32_t s = ia32_call(bs32(), BS32(HandleProtocol), handle, &protocol, out.slot());
    out.store();
    return status_from_32(s);
}

// The null second argument is the registration key; without one the firmware returns the first
// instance it finds.
EFI_STATUS efi_locate_protocol(const EFI_GUID &protocol, void **interface) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->LocateProtocol(&protocol, nullptr, interface);
    pointer_out out(interface);
    const uint32_t s = ia32_call(bs32(), BS32(LocateProtocol), &protocol, nullptr, out.slot());
    out.store();
    return status_from_32(s);
}

// path is in-out: it enters as the full device path and comes back pointing at the part that did
// not match, while device receives the handle that did.
EFI_STATUS efi_locate_device_path(const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->LocateDevicePath(&protocol, path, device);
    pointer_out rest((void **)path), handle((void **)device);
    // pointer_out starts at 0, so the input path must be put in before the call; otherwise the
    // firmware would be given a null path.
    if (path)
        rest.value = (uint32_t)(uintptr_t)*path;
    const uint32_t s = ia32_call(bs32(), BS32(LocateDevicePath), &protocol, rest.slot(), handle.slot());
    rest.store();
    handle.store();
    return status_from_32(s);
}

// The firmware records the pointer, not a copy of the table, so the memory must stay valid for as
// long as the entry is used. A null table removes the entry for that GUID.
EFI_STATUS efi_install_configuration_table(const EFI_GUID &guid, void *table) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->InstallConfigurationTable(&guid, table);
    return status_from_32(ia32_call(bs32(), BS32(InstallConfigurationTable), &guid, table));
}

EFI_STATUS efi_exit_boot_services(EFI_HANDLE image, UINTN map_key) {
    // Set before the call because even a failed ExitBootServices may have shut down part of the
    // boot services. After a failure only a new memory map and another attempt are allowed.
    exit_boot_services_called = true;
    EFI_STATUS status;
    if (firmware_is_64bit)
        status = bs64()->ExitBootServices(image, map_key);
    else
        status = status_from_32(ia32_call(bs32(), BS32(ExitBootServices), image, lo32(map_key)));
    // Set only on success, so a failed attempt leaves called true and exited false.
    if (status == EFI_SUCCESS)
        boot_services_exited = true;
    return status;
}

// Can return to its caller: at once after an ExitBootServices attempt, or when the firmware
// refuses. Callers need a plan for that case.
void efi_exit(EFI_HANDLE image, EFI_STATUS status) {
    if (exit_boot_services_called)
        return;
    if (firmware_is_64bit)
        bs64()->Exit(image, status, 0, nullptr);
    else
        ia32_call(bs32(), BS32(Exit), image, status_to_32(status), 0u, nullptr);
}

// ---------------------------------------------------------------- runtime services
EFI_STATUS efi_get_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes, UINTN *data_size,
                            void *data) {
    // No boot-services guard here, because runtime services are not ended by ExitBootServices.
    if (firmware_is_64bit)
        return efi_system_table->RuntimeServices->GetVariable(name, &vendor, attributes, data_size, data);
    native_out size(data_size);
    const uint32_t s = ia32_call(rt32(), RT32(GetVariable), name, &vendor, attributes, size.slot(), data);
    // Stored on failure too, so a caller whose buffer was too small learns the length to allocate.
    size.store();
    return status_from_32(s);
}

// ---------------------------------------------------------------- protocols
EFI_HANDLE loaded_image_device_handle(const EFI_LOADED_IMAGE_PROTOCOL *image) {
    if (firmware_is_64bit)
        return image->DeviceHandle;
    // A plain field read with no firmware call, so no exit guard is needed. The handle is
    // zero-extended from 4 bytes.
    return ia32_read_pointer(image, ia32::LOADED_IMAGE_DEVICE_HANDLE);
}

// Both outputs must be non-null. The size is a u32 on both widths; only the options pointer
// changes width.
void loaded_image_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const void **options, uint32_t *size) {
    if (firmware_is_64bit) {
        *options = image->LoadOptions;
        *size = image->LoadOptionsSize;
        return;
    }
    *options = ia32_read_pointer(image, ia32::LOADED_IMAGE_LOAD_OPTIONS);
    *size = ia32_read_u32(image, ia32::LOADED_IMAGE_LOAD_OPTIONS_SIZE);
}

void con_out_output_string(const CHAR16 *text) {
    // Output may be tried before the system table is kept, hence the null test. After an
    // ExitBootServices attempt the text is dropped silently.
    if (!efi_system_table || exit_boot_services_called)
        return;
    if (firmware_is_64bit) {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = efi_system_table->ConOut;
        if (out)
            out->OutputString(out, text);
        return;
    }
    const void *out = ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_CON_OUT);
    if (out)
        ia32_call(out, PROTO32(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), out, text);
}

// SetMemoryAttributes or ClearMemoryAttributes: the same arguments, the next slot.
static EFI_STATUS memory_attribute_call(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, bool set, EFI_PHYSICAL_ADDRESS base,
                                        uint64_t length, uint64_t attributes) {
    // Guards both public forms, so memory_attribute_set and memory_attribute_clear need no test of
    // their own.
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return (set ? p->SetMemoryAttributes : p->ClearMemoryAttributes)(p, base, length, attributes);
    // The set flag changes only which function pointer is fetched; the seven slots that follow are
    // the same for both.
    const uint32_t offset = set ? PROTO32(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes)
                                : PROTO32(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes);
    return status_from_32(ia32_call(p, offset, p, lo32(base), hi32(base), lo32(length), hi32(length),
                                    lo32(attributes), hi32(attributes)));
}

EFI_STATUS memory_attribute_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                uint64_t attributes) {
    return memory_attribute_call(p, true, base, length, attributes);
}

EFI_STATUS memory_attribute_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                  uint64_t attributes) {
    return memory_attribute_call(p, false, base, length, attributes);
}

EFI_STATUS dxe_get_memory_space_descriptor(EFI_DXE_SERVICES *dxe, EFI_PHYSICAL_ADDRESS address,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return dxe->GetMemorySpaceDescriptor(address, descriptor);
    // The IA-32 record: four u64, the u32 type, two 4-byte handles (48 bytes with its alignment).
    alignas(8) uint8_t record[48] = {};
    // record is passed as one pointer slot, and the firmware fills it in its own layout. It starts
    // zeroed, so a call that writes nothing yields a zero descriptor.
    const uint32_t s = ia32_call(dxe, DXE32(GetMemorySpaceDescriptor), lo32(address), hi32(address), record);
    *descriptor = {};
    // The first four u64 fields, 32 bytes, lie at the same offsets on both widths and can be
    // copied whole. Beyond them the handles change size, so the type is taken separately.
    __builtin_memcpy(descriptor, record, 32);
    descriptor->GcdMemoryType = (EFI_GCD_MEMORY_TYPE)ia32_read_u32(record, 32);
    return status_from_32(s);
}

EFI_STATUS dxe_set_memory_space_attributes(EFI_DXE_SERVICES *dxe, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                           uint64_t attributes) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return dxe->SetMemorySpaceAttributes(base, length, attributes);
    return status_from_32(ia32_call(dxe, DXE32(SetMemorySpaceAttributes), lo32(base), hi32(base), lo32(length),
                                    hi32(length), lo32(attributes), hi32(attributes)));
}

EFI_STATUS memory_acceptance_allow(EFI_MEMORY_ACCEPTANCE_PROTOCOL *p) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->AllowUnacceptedMemory(p);
    return status_from_32(ia32_call(p, PROTO32(EFI_MEMORY_ACCEPTANCE_PROTOCOL, AllowUnacceptedMemory), p));
}

EFI_DEVICE_PATH_PROTOCOL *text_to_device_path(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *p, const CHAR16 *text) {
    // Returns null instead of a status, which callers cannot tell apart from a failed conversion.
    if (exit_boot_services_called)
        return nullptr;
    if (firmware_is_64bit)
        return p->ConvertTextToDevicePath(text);
    // The result is a pointer, so it is zero-extended and must not pass through status_from_32: an
    // address of 0x80001000 would turn into 0x8000000000001000.
    return (EFI_DEVICE_PATH_PROTOCOL *)(uintptr_t)ia32_call(
        p, PROTO32(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath), text);
}

EFI_STATUS simple_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return fs->OpenVolume(fs, root);
    pointer_out out((void **)root);
    // The u64 revision in front keeps its 8 bytes, so REV_PROTO32 leaves the first function at
    // offset 8. With PROTO32 it would come out as 4, inside the revision.
    const uint32_t s = ia32_call(fs, REV_PROTO32(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume), fs, out.slot());
    out.store();
    return status_from_32(s);
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *dir, EFI_FILE_PROTOCOL **file, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return dir->Open(dir, file, name, mode, attributes);
    pointer_out out((void **)file);
    // mode and attributes are 64-bit values and take two slots each, seven in all. Passing either
    // whole would shift every argument after it.
    const uint32_t s = ia32_call(dir, REV_PROTO32(EFI_FILE_PROTOCOL, Open), dir, out.slot(), name, lo32(mode),
                                 hi32(mode), lo32(attributes), hi32(attributes));
    out.store();
    return status_from_32(s);
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *file) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return file->Close(file);
    return status_from_32(ia32_call(file, REV_PROTO32(EFI_FILE_PROTOCOL, Close), file));
}

// size carries the buffer's capacity in and the number of bytes read out. Success with a size of 0
// means the end of the file.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *file, UINTN *size, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return file->Read(file, size, buffer);
    native_out n(size);
    const uint32_t s = ia32_call(file, REV_PROTO32(EFI_FILE_PROTOCOL, Read), file, n.slot(), buffer);
    n.store();
    return status_from_32(s);
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *file, const EFI_GUID &type, UINTN *size, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return file->GetInfo(file, &type, size, buffer);
    native_out n(size);
    const uint32_t s = ia32_call(file, REV_PROTO32(EFI_FILE_PROTOCOL, GetInfo), file, &type, n.slot(), buffer);
    // Needed on failure as well: with too small a buffer, this is how the caller gets the required
    // size.
    n.store();
    return status_from_32(s);
}

EFI_STATUS load_file2_load(EFI_LOAD_FILE2_PROTOCOL *p, EFI_DEVICE_PATH_PROTOCOL *path, bool boot_policy,
                           UINTN *size, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->LoadFile(p, path, boot_policy, size, buffer);
    native_out n(size);
    // size is in-out as in file_read, so a first call with too little room reports the length to
    // allocate.
    const uint32_t s =
        ia32_call(p, PROTO32(EFI_LOAD_FILE2_PROTOCOL, LoadFile), p, path, (uint32_t)boot_policy, n.slot(), buffer);
    n.store();
    return status_from_32(s);
}

EFI_STATUS tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                      uint64_t length, EFI_TCG2_EVENT *event) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->HashLogExtendEvent(p, flags, data, length, event);
    // Fills all eight thunk slots: the protocol, three split 64-bit values and the event. One more
    // argument would fail the static_assert in ia32_call.
    return status_from_32(ia32_call(p, PROTO32(EFI_TCG2_PROTOCOL, HashLogExtendEvent), p, lo32(flags), hi32(flags),
                                    lo32(data), hi32(data), lo32(length), hi32(length), event));
}

// mr_index points to a u32 on both widths, so it needs no native_out.
EFI_STATUS cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *p, uint32_t pcr, uint32_t *mr_index) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->MapPcrToMrIndex(p, pcr, mr_index);
    return status_from_32(ia32_call(p, PROTO32(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex), p, pcr, mr_index));
}

EFI_STATUS cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *p, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                    uint64_t length, EFI_CC_EVENT *event) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->HashLogExtendEvent(p, flags, data, length, event);
    return status_from_32(ia32_call(p, PROTO32(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent), p, lo32(flags),
                                    hi32(flags), lo32(data), hi32(data), lo32(length), hi32(length), event));
}

// ---------------------------------------------------------------- platform state
namespace ia32 {
inline constexpr uint32_t SYSTEM_TABLE_CON_IN = 0x24;
inline constexpr uint32_t GOP_MODE = 0x0c;
// Written out, because this record mixes u32, pointer and u64 fields and the halving rule does not
// apply to it.
inline constexpr uint32_t GOP_MODE_MAX_MODE = 0x00, GOP_MODE_MODE = 0x04, GOP_MODE_INFO = 0x08,
                          GOP_MODE_FRAMEBUFFER_BASE = 0x10;
// The ROM image pointer follows a u64 that stays 8 bytes wide, 0x48 + 8 = 0x50. Halving its 64-bit
// offset would give 0x4c, so it has no assert of the kind below.
inline constexpr uint32_t PCI_IO_ROM_SIZE = 0x48, PCI_IO_ROM_IMAGE = 0x50;
inline constexpr uint32_t APPLE_PROPERTIES_GET_ALL = 0x10;
inline constexpr uint32_t APPLE_SET_OS_VERSION = 0x08, APPLE_SET_OS_VENDOR = 0x0c;
static_assert(IA32_MEMBER(EFI_SYSTEM_TABLE, ConIn, TABLE_HEADER) == SYSTEM_TABLE_CON_IN);
static_assert(IA32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 0) == GOP_MODE);
static_assert(IA32_MEMBER(PCI_IO_PROTOCOL, RomSize, 0) == PCI_IO_ROM_SIZE);
static_assert(IA32_MEMBER(APPLE_PROPERTIES_PROTOCOL, get_all, 0) == APPLE_PROPERTIES_GET_ALL);
} // namespace ia32

EFI_STATUS efi_set_variable(const CHAR16 *name, const EFI_GUID &vendor, uint32_t attributes, UINTN data_size,
                            const void *data) {
    if (firmware_is_64bit)
        return efi_system_table->RuntimeServices->SetVariable(name, &vendor, attributes, data_size, data);
    // data_size is passed by value here and takes one slot, while efi_get_variable passes a
    // pointer to it.
    return status_from_32(ia32_call(rt32(), RT32(SetVariable), name, &vendor, attributes, lo32(data_size), data));
}

EFI_STATUS efi_locate_handle_buffer(const EFI_GUID &protocol, UINTN *count, EFI_HANDLE **handles) {
    *count = 0;
    *handles = nullptr;
    // Comes after the two outputs are cleared, so a refused call still leaves an empty list that a
    // loop over count can walk.
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, count, handles);
    native_out n(count);
    pointer_out out((void **)handles);
    const uint32_t s = ia32_call(bs32(), BS32(LocateHandleBuffer), (uint32_t)ByProtocol, &protocol, nullptr, n.slot(),
                                 out.slot());
    n.store();
    out.store();
    return status_from_32(s);
}

EFI_HANDLE handle_buffer_entry(const EFI_HANDLE *handles, UINTN i) {
    if (firmware_is_64bit)
        return handles[i];
    // On 32-bit firmware the buffer really holds 4-byte handles despite its type: entry 3 is at
    // byte 12, where handles[3] would read byte 24.
    return ia32_read_pointer(handles, (uint32_t)(i * 4));
}

// The two nulls leave the driver and the child open, so the firmware disconnects all drivers
// managing this controller.
EFI_STATUS efi_disconnect_controller(EFI_HANDLE controller) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->DisconnectController(controller, nullptr, nullptr);
    return status_from_32(ia32_call(bs32(), BS32(DisconnectController), controller, nullptr, nullptr));
}

EFI_STATUS efi_stall(uint64_t microseconds) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->Stall(microseconds);
    return status_from_32(ia32_call(bs32(), BS32(Stall), lo32(microseconds)));
}

EFI_STATUS efi_create_timer_event(EFI_EVENT *event) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, event);
    pointer_out out(event);
    const uint32_t s = ia32_call(bs32(), BS32(CreateEvent), EVT_TIMER, 0u, nullptr, nullptr, out.slot());
    out.store();
    return status_from_32(s);
}

EFI_STATUS efi_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_100ns) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->SetTimer(event, type, trigger_100ns);
    // The trigger is a 64-bit count of 100 ns units and needs both halves: 600 seconds is
    // 6000000000 units, sent as 1705032704 and 1.
    return status_from_32(
        ia32_call(bs32(), BS32(SetTimer), event, (uint32_t)type, lo32(trigger_100ns), hi32(trigger_100ns)));
}

// index receives 0 when the first event was signalled and 1 for the second.
EFI_STATUS efi_wait_for_two_events(EFI_EVENT first, EFI_EVENT second, UINTN *index) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit) {
        EFI_EVENT events[2] = {first, second};
        return bs64()->WaitForEvent(2, events, index);
    }
    // The array is rebuilt with 4-byte entries. Given the 8-byte one, the firmware would take the
    // zero upper half of first as its second event.
    uint32_t events[2] = {(uint32_t)(uintptr_t)first, (uint32_t)(uintptr_t)second};
    native_out n(index);
    const uint32_t s = ia32_call(bs32(), BS32(WaitForEvent), 2u, events, n.slot());
    n.store();
    return status_from_32(s);
}

EFI_STATUS efi_close_event(EFI_EVENT event) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return bs64()->CloseEvent(event);
    return status_from_32(ia32_call(bs32(), BS32(CloseEvent), event));
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in() {
    if (firmware_is_64bit)
        return efi_system_table->ConIn;
    return (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *)ia32_read_pointer(efi_system_table, ia32::SYSTEM_TABLE_CON_IN);
}

// Reads the event out of the protocol without calling the firmware. The result can go to
// efi_wait_for_two_events, which narrows it again on 32-bit firmware.
EFI_EVENT con_in_wait_for_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p) {
    if (firmware_is_64bit)
        return p->WaitForKey;
    return ia32_read_pointer(p, PROTO32(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey));
}

// EFI_INPUT_KEY is two 16-bit fields with no pointers, so the firmware can fill the caller's
// structure directly.
EFI_STATUS con_in_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p, EFI_INPUT_KEY *key) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->ReadKeyStroke(p, key);
    return status_from_32(ia32_call(p, PROTO32(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke), p, key));
}

// A null algorithm asks for the firmware's default and becomes a zero slot.
EFI_STATUS rng_get_rng(EFI_RNG_PROTOCOL *p, const EFI_GUID *algorithm, UINTN length, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->GetRNG(p, algorithm, length, (uint8_t *)buffer);
    return status_from_32(ia32_call(p, PROTO32(EFI_RNG_PROTOCOL, GetRNG), p, algorithm, lo32(length), buffer));
}

// count is in units of width, not bytes: width 1 with count 2 moves 4 bytes, and buffer must have
// room for them.
EFI_STATUS pci_io_config_read(PCI_IO_PROTOCOL *p, uint32_t width, uint32_t offset, UINTN count, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->Pci.Read(p, (PCI_IO_WIDTH)width, offset, count, buffer);
    return status_from_32(ia32_call(p, PROTO32(PCI_IO_PROTOCOL, Pci.Read), p, width, offset, lo32(count), buffer));
}

EFI_STATUS pci_io_config_write(PCI_IO_PROTOCOL *p, uint32_t width, uint32_t offset, UINTN count, void *buffer) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->Pci.Write(p, (PCI_IO_WIDTH)width, offset, count, buffer);
    return status_from_32(ia32_call(p, PROTO32(PCI_IO_PROTOCOL, Pci.Write), p, width, offset, lo32(count), buffer));
}

EFI_STATUS pci_io_get_location(PCI_IO_PROTOCOL *p, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->GetLocation(p, segment, bus, device, function);
    // Four separate native words come back, each through its own 32-bit slot, and all are copied
    // out whatever the status.
    native_out s(segment), b(bus), d(device), f(function);
    const uint32_t status = ia32_call(p, PROTO32(PCI_IO_PROTOCOL, GetLocation), p, s.slot(), b.slot(), d.slot(), f.slot());
    s.store();
    b.store();
    d.store();
    f.store();
    return status_from_32(status);
}

// Only reads fields of the protocol structure. On IA-32 the u64 size is put together from two u32
// reads, low half first.
void pci_io_rom(const PCI_IO_PROTOCOL *p, uint64_t *size, const void **image) {
    if (firmware_is_64bit) {
        *size = p->RomSize;
        *image = p->RomImage;
        return;
    }
    *size = (uint64_t)ia32_read_u32(p, ia32::PCI_IO_ROM_SIZE) | (uint64_t)ia32_read_u32(p, ia32::PCI_IO_ROM_SIZE + 4) << 32;
    *image = ia32_read_pointer(p, ia32::PCI_IO_ROM_IMAGE);
}

// handle is in-out: it names the record to continue from and receives the one found. It and type
// have the same size on both widths, so only the record pointer is converted. The last argument,
// the producer's handle, is not asked for.
EFI_STATUS smbios_get_next(SMBIOS_PROTOCOL *p, uint16_t *handle, uint8_t *type, SMBIOS_RECORD_HEADER **record) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->GetNext(p, handle, type, record, nullptr);
    pointer_out out((void **)record);
    const uint32_t s = ia32_call(p, PROTO32(SMBIOS_PROTOCOL, GetNext), p, handle, type, out.slot(), nullptr);
    out.store();
    return status_from_32(s);
}

// Leaves *state untouched when it returns false. It makes no firmware call, so it has no exit
// guard.
bool gop_current_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, gop_mode_state *state) {
    if (firmware_is_64bit) {
        const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *m = p->Mode;
        if (!m)
            return false;
        *state = {m->MaxMode, m->Mode, m->Info, m->FrameBufferBase};
        return true;
    }
    // The mode record has its own IA-32 layout, so it is read field by field. The framebuffer base
    // joins two halves: low 0x80000000 and high 1 give 0x180000000.
    const void *m = ia32_read_pointer(p, ia32::GOP_MODE);
    if (!m)
        return false;
    *state = {ia32_read_u32(m, ia32::GOP_MODE_MAX_MODE), ia32_read_u32(m, ia32::GOP_MODE_MODE),
              (const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)ia32_read_pointer(m, ia32::GOP_MODE_INFO),
              (uint64_t)ia32_read_u32(m, ia32::GOP_MODE_FRAMEBUFFER_BASE) |
                  (uint64_t)ia32_read_u32(m, ia32::GOP_MODE_FRAMEBUFFER_BASE + 4) << 32};
    return true;
}

EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    UINTN size = 0;
    if (firmware_is_64bit)
        return p->QueryMode(p, mode, &size, info);
    // The firmware wants somewhere to write the information size, but the caller is not given it;
    // n is therefore never stored back.
    native_out n(&size);
    pointer_out out((void **)info);
    const uint32_t s = ia32_call(p, PROTO32(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode), p, mode, n.slot(), out.slot());
    out.store();
    return status_from_32(s);
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, uint32_t mode) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->SetMode(p, mode);
    return status_from_32(ia32_call(p, PROTO32(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode), p, mode));
}

EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *p, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                              EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->GetEventLog(p, format, location, last, truncated);
    // location and last point to 64-bit variables that the firmware fills whole, so each is one
    // pointer slot and is not split with lo32 and hi32.
    return status_from_32(ia32_call(p, PROTO32(EFI_TCG2_PROTOCOL, GetEventLog), p, format, location, last, truncated));
}

EFI_STATUS cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *p, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                            EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->GetEventLog(p, format, location, last, truncated);
    return status_from_32(
        ia32_call(p, PROTO32(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog), p, format, location, last, truncated));
}

uint64_t apple_properties_version(const APPLE_PROPERTIES_PROTOCOL *p) {
    if (firmware_is_64bit)
        return p->version;
    // The version is a native word at the start of the structure, so only 4 bytes belong to it on
    // IA-32. Reading 8 would take in the function pointer after it.
    return ia32_read_u32(p, 0);
}

// size is a pointer to a u32 on both widths and is passed on unchanged.
EFI_STATUS apple_properties_get_all(APPLE_PROPERTIES_PROTOCOL *p, void *buffer, uint32_t *size) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->get_all(p, buffer, size);
    return status_from_32(ia32_call(p, ia32::APPLE_PROPERTIES_GET_ALL, p, buffer, size));
}

// This version is 8 bytes on both widths, unlike the one in apple_properties_version, which is why
// the IA-32 functions begin at offset 0x08 and no width test is made.
uint64_t apple_set_os_protocol_version(const APPLE_SET_OS_PROTOCOL *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

EFI_STATUS apple_set_os_version(APPLE_SET_OS_PROTOCOL *p, const char *version) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->set_os_version(version);
    // p serves only to find the function; the call takes the string alone, with no protocol
    // pointer as its first argument.
    return status_from_32(ia32_call(p, ia32::APPLE_SET_OS_VERSION, version));
}

EFI_STATUS apple_set_os_vendor(APPLE_SET_OS_PROTOCOL *p, const char *vendor) {
    BOOT_SERVICES_ONLY_BEFORE_EXIT
    if (firmware_is_64bit)
        return p->set_os_vendor(vendor);
    return status_from_32(ia32_call(p, ia32::APPLE_SET_OS_VENDOR, vendor));
}

// ---------------------------------------------------------------- the owning types' releases
// Their statuses are not looked at: a release the firmware refuses leaves nothing to do, and
// after ExitBootServices the accessors refuse without calling the firmware.
void firmware_free_pool(void *pointer) { (void)efi_free_pool(pointer); }
// The cast to void is required because efi_free_pages is marked nodiscard.
void firmware_free_pages(EFI_PHYSICAL_ADDRESS address, uint64_t n_pages) { (void)efi_free_pages(address, n_pages); }
void firmware_close_file(EFI_FILE_PROTOCOL *file) { (void)file_close(file); }
