# Fonts come from tools/setup.sh (npm packages and Debian's DejaVu Sans Mono); the PNG artwork is
# drawn at build time by tools/ArtworkGenerator.cpp so no image is committed.
set (PLEXA_FONT_DIR "${CMAKE_SOURCE_DIR}/assets/fonts")
set (PLEXA_FONTS
    "${PLEXA_FONT_DIR}/JostBlack.ttf"
    "${PLEXA_FONT_DIR}/MontserratBold.ttf"
    "${PLEXA_FONT_DIR}/MontserratMedium.ttf"
    "${PLEXA_FONT_DIR}/MontserratLight.ttf"
    "${PLEXA_FONT_DIR}/DejaVuSansMono.ttf")

foreach (font IN LISTS PLEXA_FONTS)
    if (NOT EXISTS "${font}")
        message (FATAL_ERROR "Missing ${font}: run tools/setup.sh first")
    endif()
endforeach()

add_executable (plexa_artgen tools/ArtworkGenerator.cpp)
target_link_libraries (plexa_artgen PRIVATE plexa_juce_gui plexa_warnings)

# juce_add_binary_data wants its files at configure time, so the generator writes the PNGs and
# their embedding source (namespace BinaryData, the same identifiers) in one step.
set (PLEXA_ART_DIR "${CMAKE_BINARY_DIR}/artwork")
# The desktop icon at the theme's sizes, drawn in the same step, installed but not embedded, and
# the Windows icon file (cmake/Windows.cmake).
set (PLEXA_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set (PLEXA_ICON_FILES)
foreach (size IN LISTS PLEXA_ICON_SIZES)
    list (APPEND PLEXA_ICON_FILES "${PLEXA_ART_DIR}/icons/hicolor/${size}x${size}/apps/plexa.png")
endforeach()
add_custom_command (
    OUTPUT "${PLEXA_ART_DIR}/ArtworkData.cpp" "${PLEXA_ART_DIR}/ArtworkData.h" ${PLEXA_ICON_FILES}
           "${PLEXA_ART_DIR}/plexa.ico"
    COMMAND plexa_artgen "${PLEXA_ART_DIR}"
    DEPENDS plexa_artgen
    COMMENT "Drawing the PNG artwork")

juce_add_binary_data (plexa_fonts
    HEADER_NAME BinaryData.h
    NAMESPACE BinaryData
    SOURCES ${PLEXA_FONTS})
set_target_properties (plexa_fonts PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library (plexa_assets STATIC "${PLEXA_ART_DIR}/ArtworkData.cpp")
target_include_directories (plexa_assets PUBLIC "${PLEXA_ART_DIR}")
target_link_libraries (plexa_assets PUBLIC plexa_fonts)
