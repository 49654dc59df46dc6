# Shared build rules: firmware (PE32+) applications, freestanding ELF objects,
# sanitised host test executables and libFuzzer targets.

find_program(LLD_LINK lld-link REQUIRED)
find_program(LD_LLD ld.lld REQUIRED)
find_program(LLVM_OBJCOPY llvm-objcopy REQUIRED)
find_program(LLVM_READOBJ llvm-readobj)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE KELVARN_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KELVARN_EFI_INCLUDE ${CMAKE_SOURCE_DIR}/src/efi)

# Flags for code that runs under the firmware as a PE32+ image.
set(KELVARN_PE_FLAGS
  --target=x86_64-unknown-windows
  -ffreestanding -nostdlibinc -isystem ${KELVARN_CLANG_RESOURCE_DIR}/include
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -fno-asynchronous-unwind-tables -mno-red-zone -mno-stack-arg-probe
  -fshort-wchar -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -O2 -Wall -Wextra -Werror -Wno-unused-parameter)

# Flags for freestanding ELF x86-64 code (the kernel boot image and the test kernel proper).
set(KELVARN_ELF_FLAGS
  --target=x86_64-unknown-none-elf
  -ffreestanding -nostdlibinc -isystem ${KELVARN_CLANG_RESOURCE_DIR}/include
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mno-red-zone -mgeneral-regs-only -fno-stack-protector -fPIE
  -fno-asynchronous-unwind-tables -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -O2 -Wall -Wextra -Werror -Wno-unused-parameter)

# Host test flags.
set(KELVARN_HOST_SAN_FLAGS)
if(KELVARN_SANITIZE)
  set(KELVARN_HOST_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

# Sanitisers of the fuzz targets and of the module copies they link: undefined behaviour ends the
# run as a finding, as in the unit tests, rather than a report the fuzzer goes on past.
set(KELVARN_FUZZ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# kelvarn_pe_objects(<target> SOURCES ... [INCLUDES ...] [DEFINES ...])
# An object library compiled for the firmware's PE32+ target.
function(kelvarn_pe_objects target)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${target} OBJECT ${A_SOURCES})
  target_compile_options(${target} PRIVATE ${KELVARN_PE_FLAGS})
  target_include_directories(${target} PRIVATE ${KELVARN_EFI_INCLUDE} ${A_INCLUDES})
  target_compile_definitions(${target} PRIVATE KELVARN_FIRMWARE=1 ${A_DEFINES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# kelvarn_efi_app(<name> OBJECTS <object-library>... ENTRY <symbol> [SUBSYSTEM efi_application] [LINK_FLAGS ...])
# Links <name>.efi with lld-link.
function(kelvarn_efi_app name)
  cmake_parse_arguments(A "" "ENTRY;SUBSYSTEM" "OBJECTS;LINK_FLAGS" ${ARGN})
  if(NOT A_SUBSYSTEM)
    set(A_SUBSYSTEM efi_application)
  endif()
  set(objs)
  foreach(o ${A_OBJECTS})
    list(APPEND objs $<TARGET_OBJECTS:${o}>)
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${out}
    COMMAND ${LLD_LINK} /nologo /subsystem:${A_SUBSYSTEM} /entry:${A_ENTRY} /nodefaultlib
            /machine:x64 /opt:noref /out:${out} ${A_LINK_FLAGS} ${objs}
    DEPENDS ${A_OBJECTS} ${objs}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking EFI application ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES EFI_FILE ${out})
endfunction()

# kelvarn_elf_objects(<target> SOURCES ... [INCLUDES ...] [DEFINES ...])
function(kelvarn_elf_objects target)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  add_library(${target} OBJECT ${A_SOURCES})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${KELVARN_ELF_FLAGS}> ${A_OPTIONS})
  target_include_directories(${target} PRIVATE ${KELVARN_EFI_INCLUDE} ${A_INCLUDES})
  target_compile_definitions(${target} PRIVATE KELVARN_FREESTANDING=1 ${A_DEFINES})
endfunction()

# kelvarn_host_library(<target> SOURCES ... [INCLUDES ...]): module sources built for the host,
# sanitised, for unit tests.
function(kelvarn_host_library target)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_compile_options(${target} PRIVATE ${KELVARN_HOST_SAN_FLAGS} -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -Wall -Wextra -Wno-unused-parameter)
  target_include_directories(${target} PUBLIC ${KELVARN_EFI_INCLUDE} ${A_INCLUDES})
  target_compile_definitions(${target} PUBLIC KELVARN_HOST=1 ${A_DEFINES})
  target_link_options(${target} PUBLIC ${KELVARN_HOST_SAN_FLAGS})
  if(A_LIBS)
    target_link_libraries(${target} PUBLIC ${A_LIBS})
  endif()
  if(KELVARN_FUZZ)
    # The same sources with coverage instrumentation for the fuzz targets.
    add_library(${target}_fuzz STATIC ${A_SOURCES})
    target_compile_options(${target}_fuzz PRIVATE -fsanitize=fuzzer-no-link ${KELVARN_FUZZ_SAN_FLAGS} -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -g -O1 -Wno-unused-parameter)
    target_include_directories(${target}_fuzz PUBLIC ${KELVARN_EFI_INCLUDE} ${A_INCLUDES})
    target_compile_definitions(${target}_fuzz PUBLIC KELVARN_HOST=1 KELVARN_FUZZING=1 ${A_DEFINES})
    if(A_LIBS)
      target_link_libraries(${target}_fuzz PUBLIC ${A_LIBS})
    endif()
  endif()
endfunction()
