// Stand-ins for steps of the main flow whose modules are not in the tree yet. Each block is
// removed by the module that replaces it.
#include "devicetree.h"
#include "random-seed.h"
#include "util.h"

// Replaced by the random-seed module.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
}
