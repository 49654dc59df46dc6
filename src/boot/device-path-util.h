// Device paths: walking, building, partition GUIDs and text.
#pragma once

#include "efi.h"
#include "log.h"

static inline uint16_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    return (uint16_t)(dp->Length[0] | (dp->Length[1] << 8));
}

static inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    assert_fatal(dp);
    return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// A node shorter than its own header cannot be stepped over: the path is malformed.
static inline bool device_path_node_is_malformed(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    return device_path_node_length(dp) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

static inline const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
    return (const EFI_DEVICE_PATH_PROTOCOL *)((const uint8_t *)dp + device_path_node_length(dp));
}

// A new path: the nodes of path before node, then replacement (if not null), then an end node.
EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *replacement);

// The device's own device path with one file-path node for file appended.
[[nodiscard]]
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_path);

// The device's GPT partition GUID as upper-case text, or null.
CHAR16 *partition_uuid_string(EFI_HANDLE device);

// The path as text, through the firmware's device-path-to-text protocol when it exists.
// A path that is only an end node gives success and a null text.
[[nodiscard]] EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret);
