// The TPM as the probe finds it: presence, the TCG2 event log (crypto-agile format) as hex, and
// PCRs 11, 12 and 13 of the SHA-256 bank read with TPM2_PCR_Read.
//
// Keys: tpm.var.<name>.status and tpm.var.<name> (hex) for the four PCR variables of the stub,
// tpm.protocol (0/1), tpm.capability (the 36-byte record), tpm.log.status, tpm.log.truncated,
// tpm.log.size, tpm.log.hex, tpm.pcr.<n> (32 bytes hex) or tpm.pcr.<n>.error.
#include "probe.h"

#define LOG_MAX_SIZE (4u * 1024 * 1024)
#define LOG_MAX_EVENTS 100000u

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t le16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static uint16_t be16(const uint8_t *p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

// Digest sizes named by the log's first (identifier) event.
struct DigestSizes {
    uint32_t n;
    uint16_t alg[16];
    uint16_t size[16];
};

static bool digest_size(const DigestSizes *d, uint16_t alg, uint16_t *ret) {
    for (uint32_t i = 0; i < d->n; i++)
        if (d->alg[i] == alg) {
            *ret = d->size[i];
            return true;
        }
    return false;
}

// Length of the event log from its first event up to and including the one at last; 0 if it
// cannot be walked.
static size_t event_log_size(const uint8_t *log, const uint8_t *last) {
    // First event, in the older format: PCR, type, SHA-1 digest, size, data.
    uint32_t first_data = le32(log + 28);
    if (first_data > LOG_MAX_SIZE)
        return 0;
    size_t first = 32 + (size_t)first_data;
    if (last == log)
        return first;

    // Its data: signature[16], platform class u32, versions and uintn size (4 bytes), algorithm
    // count u32, then {u16 id, u16 size} for each.
    const uint8_t *id_event = log + 32;
    DigestSizes d = {};
    if (first_data < 28)
        return 0;
    uint32_t n_alg = le32(id_event + 24);
    if (n_alg > 16 || 28 + (size_t)n_alg * 4 > first_data)
        return 0;
    d.n = n_alg;
    for (uint32_t i = 0; i < n_alg; i++) {
        d.alg[i] = le16(id_event + 28 + 4 * i);
        d.size[i] = le16(id_event + 30 + 4 * i);
    }

    const uint8_t *p = log + first;
    for (uint32_t k = 0; k < LOG_MAX_EVENTS; k++) {
        // PCR u32, type u32, digest count u32, {alg u16, digest}..., data size u32, data.
        const uint8_t *q = p + 8;
        uint32_t count = le32(q);
        q += 4;
        if (count > 16)
            return 0;
        for (uint32_t i = 0; i < count; i++) {
            uint16_t size;
            if (!digest_size(&d, le16(q), &size))
                return 0;
            q += 2 + size;
        }
        uint32_t data = le32(q);
        if (data > LOG_MAX_SIZE)
            return 0;
        q += 4 + data;
        if ((size_t)(q - log) > LOG_MAX_SIZE)
            return 0;
        if (p == last)
            return (size_t)(q - log);
        if (p > last)
            return 0;
        p = q;
    }
    return 0;
}

static void report_pcr(EFI_TCG2_PROTOCOL *tpm, uint32_t pcr) {
    char key[] = "tpm.pcr.NN";
    key[8] = (char)('0' + pcr / 10);
    key[9] = (char)('0' + pcr % 10);
    char error_key[] = "tpm.pcr.NN.error";
    error_key[8] = key[8];
    error_key[9] = key[9];

    // TPM2_PCR_Read, no sessions, one selection of the SHA-256 bank with 3 select bytes.
    uint8_t cmd[20] = {
        0x80, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x7e,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x0b, 0x03, 0x00, 0x00, 0x00,
    };
    cmd[17 + pcr / 8] = (uint8_t)(1u << (pcr % 8));
    uint8_t rsp[256] = {};

    EFI_STATUS err = tpm->SubmitCommand(tpm, sizeof(cmd), cmd, sizeof(rsp), rsp);
    if (err != EFI_SUCCESS) {
        report_kv_status(error_key, err);
        return;
    }
    uint32_t size = be32(rsp + 2), rc = be32(rsp + 6);
    if (rc != 0 || size > sizeof(rsp) || size < 18) {
        report_kv_hex(error_key, rsp, size < sizeof(rsp) && size >= 10 ? size : 10);
        return;
    }
    // Update counter u32, then the selection list actually read, then the digests.
    const uint8_t *p = rsp + 14, *end = rsp + size;
    uint32_t n_sel = be32(p);
    p += 4;
    for (uint32_t i = 0; i < n_sel && p + 3 <= end; i++)
        p += 3 + p[2];
    if (p + 6 > end || be32(p) != 1) {
        report_kv(error_key, "pcr-not-read");
        return;
    }
    uint16_t n = be16(p + 4);
    if (n != 32 || p + 6 + n > end) {
        report_kv(error_key, "bad-digest");
        return;
    }
    report_kv_hex(key, p + 6, n);
}

// The variables in which the stub says which PCRs it extended.
static void report_pcr_variables(const ProbeContext *ctx) {
    static const struct {
        const CHAR16 *name;
        const char *key, *status_key;
    } vars[] = {
        { u"StubPcrKernelImage", "tpm.var.StubPcrKernelImage", "tpm.var.StubPcrKernelImage.status" },
        { u"StubPcrKernelParameters", "tpm.var.StubPcrKernelParameters", "tpm.var.StubPcrKernelParameters.status" },
        { u"StubPcrInitRDSysExts", "tpm.var.StubPcrInitRDSysExts", "tpm.var.StubPcrInitRDSysExts.status" },
        { u"StubPcrInitRDConfExts", "tpm.var.StubPcrInitRDConfExts", "tpm.var.StubPcrInitRDConfExts.status" },
    };
    for (const auto &v : vars) {
        uint8_t data[64];
        UINTN size = sizeof(data);
        EFI_STATUS err = ctx->rt->GetVariable(v.name, &LOADER_VENDOR_GUID, nullptr, &size, data);
        report_kv_status(v.status_key, err);
        if (err == EFI_SUCCESS)
            report_kv_hex(v.key, data, size);
    }
}

void report_tpm(const ProbeContext *ctx) {
    report_pcr_variables(ctx);

    EFI_TCG2_PROTOCOL *tpm = nullptr;
    if (ctx->bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tpm) != EFI_SUCCESS || !tpm) {
        report_kv("tpm.protocol", "0");
        return;
    }
    report_kv("tpm.protocol", "1");

    alignas(8) uint8_t caps[36] = {};
    caps[0] = sizeof(caps);
    EFI_STATUS err = tpm->GetCapability(tpm, (EFI_TCG2_BOOT_SERVICE_CAPABILITY *)caps);
    report_kv_status("tpm.capability.status", err);
    if (err == EFI_SUCCESS)
        report_kv_hex("tpm.capability", caps, sizeof(caps));

    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    err = tpm->GetEventLog(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    report_kv_status("tpm.log.status", err);
    if (err == EFI_SUCCESS && location != 0) {
        report_kv_u64("tpm.log.truncated", truncated);
        size_t size = event_log_size((const uint8_t *)(uintptr_t)location, (const uint8_t *)(uintptr_t)last);
        report_kv_u64("tpm.log.size", size);
        if (size > 0)
            report_kv_hex("tpm.log.hex", (const void *)(uintptr_t)location, size);
    }

    for (uint32_t pcr = 11; pcr <= 13; pcr++)
        report_pcr(tpm, pcr);
}
