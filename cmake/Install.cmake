# What `cmake --install` puts in place, and what the Debian packages are made of: the two programs,
# the desktop entry and icons, the manual pages, and the copyright and licence texts. Each file
# belongs to one of two components, one per package (cmake/Packaging.cmake): batch (plexa-batch,
# its manual page, its documents in share/doc/plexa-batch) and window (Plexa, the desktop entry,
# the icons, its manual page, its documents in share/doc/plexa).
set (CMAKE_INSTALL_DOCDIR "share/doc/plexa" CACHE PATH "Documentation (copyright, changelog)")
include (GNUInstallDirs)

set (PLEXA_PACKAGE_CONTACT "Plexa maintainers <plexa@orvane.invalid>" CACHE STRING
    "Maintainer of the Debian package and author of its changelog entry")

install (TARGETS plexa-batch RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT batch)
install (TARGETS Plexa RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT window)
# Resolve every symbol at start-up so the relocation table can be made read-only, as Debian's
# hardened builds do (an ELF notion: the Windows linker has no such option).
if (NOT WIN32)
    foreach (program Plexa plexa-batch)
        target_link_options (${program} PRIVATE "LINKER:-z,relro,-z,now")
    endforeach()
endif()

install (FILES packaging/plexa.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT window)
add_custom_target (plexa_icons ALL DEPENDS ${PLEXA_ICON_FILES})
foreach (size IN LISTS PLEXA_ICON_SIZES)
    install (FILES "${PLEXA_ART_DIR}/icons/hicolor/${size}x${size}/apps/plexa.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" COMPONENT window)
endforeach()

# Manual pages and the changelog carry the project version and are installed compressed, without
# a time stamp in the gzip header, so the same sources give the same package.
find_program (PLEXA_GZIP gzip REQUIRED)
set (PLEXA_DOC_BUILD_DIR "${CMAKE_BINARY_DIR}/packaging")
string (TIMESTAMP PLEXA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set (PLEXA_COMPRESSED_DOCS)
set (PLEXA_DOCS Plexa.1 changelog)
# The manual page of plexa-batch is its template with the option list of the option table filled
# in by plexa_batch_man_page (cmake/Sources.cmake). Windows builds have no manual page.
if (NOT WIN32)
    list (APPEND PLEXA_DOCS plexa-batch.1)
    configure_file ("packaging/plexa-batch.1.in" "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1.template" @ONLY)
    add_custom_command (
        OUTPUT "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1"
        COMMAND plexa_batch_man_page "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1.template" "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1"
        DEPENDS plexa_batch_man_page "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1.template"
        VERBATIM)
endif()
foreach (doc IN LISTS PLEXA_DOCS)
    if (NOT doc STREQUAL "plexa-batch.1")
        configure_file ("packaging/${doc}.in" "${PLEXA_DOC_BUILD_DIR}/${doc}" @ONLY)
    endif()
    add_custom_command (
        OUTPUT "${PLEXA_DOC_BUILD_DIR}/${doc}.gz"
        COMMAND "${PLEXA_GZIP}" -9 -n -c "${PLEXA_DOC_BUILD_DIR}/${doc}" > "${PLEXA_DOC_BUILD_DIR}/${doc}.gz"
        DEPENDS "${PLEXA_DOC_BUILD_DIR}/${doc}"
        VERBATIM)
    list (APPEND PLEXA_COMPRESSED_DOCS "${PLEXA_DOC_BUILD_DIR}/${doc}.gz")
endforeach()
add_custom_target (plexa_docs ALL DEPENDS ${PLEXA_COMPRESSED_DOCS})

if (NOT WIN32)
    install (FILES "${PLEXA_DOC_BUILD_DIR}/plexa-batch.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT batch)
endif()
install (FILES "${PLEXA_DOC_BUILD_DIR}/Plexa.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT window)
install (FILES packaging/copyright "${PLEXA_DOC_BUILD_DIR}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/plexa-batch" COMPONENT batch)
install (FILES packaging/copyright "${PLEXA_DOC_BUILD_DIR}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT window)

if (TARGET plexa_batch_tests AND NOT WIN32)
    target_compile_definitions (plexa_batch_tests PRIVATE
        PLEXA_BATCH_MAN_PAGE="${PLEXA_DOC_BUILD_DIR}/plexa-batch.1")
    add_dependencies (plexa_batch_tests plexa_docs)
endif()

include (cmake/Packaging.cmake)
