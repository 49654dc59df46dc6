// The stub's entry point and main flow, and the steps of the flow that belong to it.
#pragma once

#include "addon.h"
#include "devicetree.h"
#include "efi.h"
#include "pe.h"

extern "C" EFI_STATUS EFIAPI stub_efi_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The whole boot of the unified image; returns only when it failed or the kernel image returned.
[[nodiscard]] EFI_STATUS run(EFI_HANDLE image);

// The image's base sections overlaid by those of the profile (UINT32_MAX: base only). Logs its
// failures; EFI_NOT_FOUND without a .tovan section.
[[nodiscard]]
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[SECTION_MAX]);

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[SECTION_MAX]);

// The global add-ons, then the image's own; failures are logged and passed over.
void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, NamedAddon **devicetree_addons, size_t *n_devicetree_addons,
                     NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                     size_t *n_ucode_addons);

// .dtbauto when present, else .dtb.
void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 const SectionSpan sections[SECTION_MAX], DtInstallRecord *devicetree_state);

// Each devicetree add-on in order, each successful one measured into PCR 12.
void install_addon_devicetrees(DtInstallRecord *devicetree_state, const NamedAddon *addons, size_t n_addons,
                               int32_t *parameters_measured);
