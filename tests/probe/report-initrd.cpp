// The initrd as a kernel image gets it: LoadFile2 on the initrd media device path.
#include "probe.h"

// Our own copy of the path the kernel image looks up.
static const struct __attribute__((packed)) {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID guid;
    EFI_DEVICE_PATH_PROTOCOL end;
} media_path = {
    { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { 20, 0 } },
    TOVAN_EFI_INITRD_MEDIA_GUID,
    { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } },
};

// The steps run in order, and the function returns early once a later call would have no handle,
// interface, size or buffer to work with.
void report_initrd(const ProbeContext *ctx) {
    EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *)&media_path;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS err = ctx->bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
    report_kv_status("initrd.locate_status", err);
    if (err != EFI_SUCCESS)
        return;

    EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
    err = ctx->bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf);
    report_kv_status("initrd.protocol_status", err);
    if (err != EFI_SUCCESS)
        return;

    // LocateDevicePath moved dp past the part it matched, so the load calls start again from the
    // whole path.
    EFI_DEVICE_PATH_PROTOCOL *file_path = (EFI_DEVICE_PATH_PROTOCOL *)&media_path;

    UINTN size = 0;
    err = lf->LoadFile(lf, file_path, /* BootPolicy= */ true, &size, nullptr);
    report_kv_status("initrd.boot_policy_status", err);

    // The call above may have changed size. Zero with a null buffer asks for the length alone, so
    // EFI_BUFFER_TOO_SMALL is the answer that lets the report go on.
    size = 0;
    err = lf->LoadFile(lf, file_path, false, &size, nullptr);
    report_kv_status("initrd.query_status", err);
    report_kv_u64("initrd.query_size", size);
    if (err != EFI_BUFFER_TOO_SMALL || size == 0)
        return;

    void *buf = nullptr;
    err = ctx->bs->AllocatePool(EfiLoaderData, size, &buf);
    if (err != EFI_SUCCESS) {
        report_kv_status("initrd.alloc_status", err);
        return;
    }

    // One byte too few, such as 4095 for 4096, shows how the provider treats a short buffer. The
    // size is not 0 here, so this cannot wrap, and the copy keeps size intact for the full read.
    UINTN short_size = size - 1;
    err = lf->LoadFile(lf, file_path, false, &short_size, buf);
    report_kv_status("initrd.short_status", err);

    UINTN read_size = size;
    err = lf->LoadFile(lf, file_path, false, &read_size, buf);
    report_kv_status("initrd.read_status", err);
    report_kv_u64("initrd.size", read_size);
    if (err == EFI_SUCCESS)
        report_kv_sha256("initrd.sha256", buf, read_size);

    ctx->bs->FreePool(buf);
}
