// The image information record, for loaders: magic, sizes and the largest extra-data type accepted.
#include "boot-header.h"

extern "C" {
__attribute__((used, section(".rodata.image_info"), aligned(16))) extern const image_info_record image_info = {
    { IMAGE_INFO_MAGIC[0], IMAGE_INFO_MAGIC[1], IMAGE_INFO_MAGIC[2], IMAGE_INFO_MAGIC[3] },
    sizeof(image_info_record),
    sizeof(image_info_record),
    IMAGE_INFO_EXTRA_DATA_TYPE_LIMIT,
};
}
