// Device-path helpers.
#include "device-path-util.h"
#include "efi-string.h"
#include "util.h"

// Builds, searches and prints device paths, which are packed runs of nodes that each start with a
// type, a subtype and a little-endian length. The walking loops step by that length up to the
// end-of-entire-path node, checking each node before stepping past it. The two builders copy a
// prefix of existing nodes into a new block and close it with the shared end node below. Text
// comes from the firmware's converter, or from the local formatter when that protocol is not
// found.
static const uint8_t end_node_bytes[4] = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 };

EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *replacement) {
    assert_fatal(path);
    assert_fatal(node);

    // node must point into path at a node boundary, since the distance between the two pointers is
    // the number of bytes kept. When node is path itself, the prefix is empty.
    size_t prefix = (size_t)((const uint8_t *)node - (const uint8_t *)path);
    // Only the first node of replacement is taken. With a 30-byte prefix and a 20-byte
    // replacement, the new path is 30 + 20 + 4 = 54 bytes.
    size_t repl = replacement ? device_path_node_length(replacement) : 0;
    size_t total = prefix + repl + sizeof(end_node_bytes);

    uint8_t *out = (uint8_t *)xmalloc(total);
    __builtin_memcpy(out, path, prefix);
    if (replacement)
        __builtin_memcpy(out + prefix, replacement, repl);
    __builtin_memcpy(out + prefix + repl, end_node_bytes, sizeof(end_node_bytes));
    return (EFI_DEVICE_PATH_PROTOCOL *)out;
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_path) {
    assert_fatal(file);
    assert_fatal(ret_path);

    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    EFI_STATUS status = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp);
    if (status != EFI_SUCCESS)
        return status;

    // The prefix runs up to the first end-of-entire-path node; end-of-instance nodes stay.
    const EFI_DEVICE_PATH_PROTOCOL *end = dp;
    while (!device_path_is_end(end)) {
        // A length of 0 would hold the walk on the same node forever, and 1 to 3 would step into
        // the middle of a header.
        if (device_path_node_is_malformed(end))
            return EFI_INVALID_PARAMETER;
        end = device_path_next_node(end);
    }
    size_t prefix = (size_t)((const uint8_t *)end - (const uint8_t *)dp);

    // The node's 16-bit length limits the path to 32764 units and its NUL.
    size_t units = str16_len(file) + 1;
    // The count includes the NUL: a two-character name is 3 units, so its node takes 4 + 6 = 10
    // bytes.
    size_t node_len = sizeof(EFI_DEVICE_PATH_PROTOCOL) + units * sizeof(CHAR16);
    if (node_len > UINT16_MAX)
        return EFI_INVALID_PARAMETER;

    uint8_t *out = (uint8_t *)xmalloc(prefix + node_len + sizeof(end_node_bytes));
    __builtin_memcpy(out, dp, prefix);
    uint8_t *node = out + prefix;
    node[0] = MEDIA_DEVICE_PATH;
    node[1] = MEDIA_FILEPATH_DP;
    // Low byte first, as device_path_node_length reads it: a length of 300 (0x012c) is stored as
    // 0x2c, 0x01.
    node[2] = (uint8_t)node_len;
    node[3] = (uint8_t)(node_len >> 8);
    __builtin_memcpy(node + 4, file, units * sizeof(CHAR16));
    __builtin_memcpy(node + node_len, end_node_bytes, sizeof(end_node_bytes));

    *ret_path = (EFI_DEVICE_PATH_PROTOCOL *)out;
    return EFI_SUCCESS;
}

// Offsets inside a hard-drive node.
#define HD_SIGNATURE_OFFSET 24
#define HD_SIGNATURE_TYPE_OFFSET 41
// One past the signature type byte at 41, so a single length check also covers the 16 signature
// bytes at 24 to 39.
#define HD_NODE_MIN_LENGTH 42
#define HD_SIGNATURE_TYPE_GUID 2

// The first hard-drive node with a GUID signature decides the result, a new string that the caller
// owns.
CHAR16 *partition_uuid_string(EFI_HANDLE device) {
    if (!device)
        return nullptr;

    EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
    if (BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&dp) != EFI_SUCCESS || !dp)
        return nullptr;

    for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
        if (device_path_node_is_malformed(node))
            return nullptr;
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP)
            continue;
        // A node too short to hold a signature is not read past its end.
        if (device_path_node_length(node) < HD_NODE_MIN_LENGTH)
            continue;
        const uint8_t *n = (const uint8_t *)node;
        if (n[HD_SIGNATURE_TYPE_OFFSET] != HD_SIGNATURE_TYPE_GUID)
            continue;

        const uint8_t *g = n + HD_SIGNATURE_OFFSET;
        // The first three GUID fields are stored little-endian and the last eight bytes are
        // printed in stored order: leading bytes 78 56 34 12 give 12345678.
        uint32_t d1 = (uint32_t)g[0] | ((uint32_t)g[1] << 8) | ((uint32_t)g[2] << 16) | ((uint32_t)g[3] << 24);
        uint32_t d2 = (uint32_t)g[4] | ((uint32_t)g[5] << 8);
        uint32_t d3 = (uint32_t)g[6] | ((uint32_t)g[7] << 8);
        return xasprintf16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, g[8], g[9], g[10],
                           g[11], g[12], g[13], g[14], g[15]);
    }
    return nullptr;
}

// The file-path node's name up to its NUL, never beyond the node. The node may sit at an odd
// address, so the units are copied byte-wise.
static CHAR16 *file_path_node_name(const EFI_DEVICE_PATH_PROTOCOL *node) {
    const uint8_t *data = (const uint8_t *)node + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    // Callers rule out lengths below 4 first, or this subtraction would wrap. A length of 11 gives
    // 3 units and leaves the odd last byte unread.
    size_t max_units = (device_path_node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    // The extra unit leaves room for a NUL when the node's name has none.
    CHAR16 *name = xnew(CHAR16, max_units + 1);
    size_t i = 0;
    for (; i < max_units; i++) {
        CHAR16 c = (CHAR16)(data[2 * i] | (data[2 * i + 1] << 8));
        if (c == 0)
            break;
        name[i] = c;
    }
    name[i] = 0;
    return name;
}

static CHAR16 *hex_bytes(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    CHAR16 *s = xnew(CHAR16, 2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = (CHAR16)digits[p[i] >> 4];
        s[2 * i + 1] = (CHAR16)digits[p[i] & 0xf];
    }
    s[2 * n] = 0;
    return s;
}

[[nodiscard]] static EFI_STATUS device_path_to_str_fallback(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret) {
    pool_ptr<CHAR16> owned_text;

    for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
        if (device_path_node_is_malformed(node))
            return EFI_INVALID_PARAMETER;

        // Null until a first node has been written, which is how the branches below know to leave
        // out the leading separator.
        const CHAR16 *text = owned_text.get();
        CHAR16 *next;
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
            pool_ptr<CHAR16> name(file_path_node_name(node));
            next = xasprintf16("%ls%ls%ls", text ? text : u"", text ? u"\\" : u"", name.get());
        } else if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
            next = xasprintf16("%ls%ls,", text ? text : u"", text ? u"\\" : u"");
        } else {
            size_t data_len = device_path_node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
            pool_ptr<CHAR16> hex(hex_bytes((const uint8_t *)node + sizeof(EFI_DEVICE_PATH_PROTOCOL), data_len));
            // Nodes without a textual form here are shown as numbers and raw bytes: type 1,
            // subtype 1 with data 02 1f becomes Path(1,1,021f).
            next = xasprintf16("%ls%sPath(%u,%u%s%ls)", text ? text : u"", text ? "/" : "", (unsigned)node->Type,
                               (unsigned)node->SubType, data_len > 0 ? "," : "", hex.get());
        }
        // The old text is released only now because next was formatted from it.
        owned_text.reset(next);
    }

    *ret = owned_text.release();
    return EFI_SUCCESS;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret) {
    assert_fatal(dp);
    assert_fatal(ret);

    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = nullptr;
    if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, (void **)&to_text) == EFI_SUCCESS &&
        to_text) {
        // Both flags off ask for the full, parseable form instead of display-only or shortcut
        // text.
        CHAR16 *text = to_text->ConvertDevicePathToText(dp, false, false);
        if (!text)
            return EFI_OUT_OF_RESOURCES;
        *ret = text;
        return EFI_SUCCESS;
    }

    // On a malformed node this returns an error and leaves *ret untouched.
    return device_path_to_str_fallback(dp, ret);
}
