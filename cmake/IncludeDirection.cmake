# Dependencies point one way: the sources built into plexa_engine and the batch tool include no
# window header (app/, ui/, or a MainComponent:: part's header) and no GUI module of JUCE, directly
# or through any header of the tree they include. Headers of sources that build into the engine
# (app/ProcessingSettings.h) count as engine code.
#
# Included from cmake/Tests.cmake, it adds the check to CTest, and a second test that runs the check
# over made-up sources (written into the build folder) and passes only when it names every fault in
# them. Run as a script (cmake -P) it is the check:
#   ROOT      the tree the sources are relative to
#   SOURCES   the sources to check, separated by ','
#   ENGINE    the engine library's sources (their headers count as engine code), ','
#   APP_PARTS the MainComponent:: parts (their headers count as window headers), ','
#   ALLOWED_MODULES  the JUCE modules engine code may include, ','
#   EXPECTED  (the second test only) exactly the faults to find, each "source>include", ','

if (NOT CMAKE_SCRIPT_MODE_FILE)
    string (REPLACE ";" "," engineList "${PLEXA_ENGINE_SOURCES}")
    string (REPLACE ";" "," appPartList "${PLEXA_APP_PARTS}")
    string (REPLACE ";" "," moduleList "${PLEXA_JUCE_CORE_MODULES}")
    set (checkedList "${engineList},${PLEXA_BATCH_SOURCES},tools/batch/BatchMain.cpp")
    string (REPLACE ";" "," checkedList "${checkedList}")
    add_test (NAME IncludeDirection
        COMMAND "${CMAKE_COMMAND}" "-DROOT=${CMAKE_SOURCE_DIR}" "-DSOURCES=${checkedList}"
            "-DENGINE=${engineList}" "-DAPP_PARTS=${appPartList}" "-DALLOWED_MODULES=${moduleList}"
            -P "${CMAKE_CURRENT_LIST_FILE}")

    set (probe "${CMAKE_BINARY_DIR}/include-direction-probe")
    file (WRITE "${probe}/engine/Fine.cpp" "#include \"app/ProcessingSettings.h\"\n#include <juce_audio_formats/juce_audio_formats.h>\n")
    file (WRITE "${probe}/app/ProcessingSettings.h" "#pragma once\n#include <juce_core/juce_core.h>\n")
    file (WRITE "${probe}/engine/Module.cpp" "#include <vector>\n  #  include <juce_gui_basics/juce_gui_basics.h>\n")
    file (WRITE "${probe}/engine/Indirect.h" "#pragma once\n#include \"ui/OrvanePanel.h\"\n")
    file (WRITE "${probe}/engine/Window.cpp" "#include \"engine/Indirect.h\"\n")
    file (WRITE "${probe}/preflight/Part.cpp" "#include \"preflight/FolderScanThread.h\"\n")
    file (WRITE "${probe}/tools/batch/Tool.cpp" "#include \"batch/Tool.h\"\n")
    file (WRITE "${probe}/tools/batch/Tool.h" "#pragma once\n#include \"app/MainComponent.h\"\n")
    add_test (NAME IncludeDirectionFindsEveryFault
        COMMAND "${CMAKE_COMMAND}" "-DROOT=${probe}"
            "-DSOURCES=engine/Fine.cpp,engine/Module.cpp,engine/Window.cpp,preflight/Part.cpp,tools/batch/Tool.cpp"
            "-DENGINE=app/ProcessingSettings.cpp" "-DAPP_PARTS=preflight/FolderScanThread.cpp"
            "-DALLOWED_MODULES=${moduleList}"
            "-DEXPECTED=engine/Module.cpp>juce_gui_basics/juce_gui_basics.h,engine/Window.cpp>ui/OrvanePanel.h,preflight/Part.cpp>preflight/FolderScanThread.h,tools/batch/Tool.cpp>app/MainComponent.h"
            -P "${CMAKE_CURRENT_LIST_FILE}")
    return()
endif()

cmake_minimum_required (VERSION 3.22)

foreach (name SOURCES ENGINE APP_PARTS ALLOWED_MODULES EXPECTED)
    string (REPLACE "," ";" ${name} "${${name}}")
endforeach()

set (windowSide "")
foreach (part IN LISTS APP_PARTS)
    string (REGEX REPLACE "\\.cpp$" ".h" header "${part}")
    list (APPEND windowSide "${header}")
endforeach()
set (engineSide "")
foreach (source IN LISTS ENGINE)
    string (REGEX REPLACE "\\.cpp$" ".h" header "${source}")
    list (APPEND engineSide "${header}")
endforeach()

# The fault an include is, or "" when there is none.
function (include_fault include angled result)
    set (fault "")
    if (angled)
        if (include MATCHES "^(juce_[a-z_]+)/" AND NOT CMAKE_MATCH_1 IN_LIST ALLOWED_MODULES)
            set (fault "${include}")
        elseif (include STREQUAL "JuceHeader.h")
            set (fault "${include}")
        endif()
    elseif (include IN_LIST windowSide)
        set (fault "${include}")
    elseif (include MATCHES "^(app|ui)/" AND NOT include IN_LIST engineSide)
        set (fault "${include}")
    endif()
    set (${result} "${fault}" PARENT_SCOPE)
endfunction()

# A quoted include as a file of the tree: from the root, from tools/ (the batch tool's "batch/..."),
# or beside the including file; "" when it is none of these.
function (resolve include from result)
    get_filename_component (fromDir "${from}" DIRECTORY)
    foreach (candidate "${include}" "tools/${include}" "${fromDir}/${include}")
        if (EXISTS "${ROOT}/${candidate}" AND NOT IS_DIRECTORY "${ROOT}/${candidate}")
            file (RELATIVE_PATH relative "${ROOT}" "${ROOT}/${candidate}")
            set (${result} "${relative}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set (${result} "" PARENT_SCOPE)
endfunction()

set (found "")
set (report "")
foreach (source IN LISTS SOURCES)
    if (NOT EXISTS "${ROOT}/${source}")
        message (FATAL_ERROR "${source} is listed but does not exist")
    endif()
    set (queue "${source}")
    string (REGEX REPLACE "\\.cpp$" ".h" ownHeader "${source}")
    if (EXISTS "${ROOT}/${ownHeader}")
        list (APPEND queue "${ownHeader}")
    endif()
    set (seen "")
    while (queue)
        list (POP_FRONT queue file)
        if (file IN_LIST seen)
            continue()
        endif()
        list (APPEND seen "${file}")
        file (STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach (line IN LISTS lines)
            if (NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
                continue()
            endif()
            set (include "${CMAKE_MATCH_2}")
            set (angled OFF)
            if (CMAKE_MATCH_1 STREQUAL "<")
                set (angled ON)
            endif()
            include_fault ("${include}" ${angled} fault)
            if (fault)
                list (APPEND found "${source}>${fault}")
                if (file STREQUAL source)
                    string (APPEND report "  ${source} includes ${fault}\n")
                else()
                    string (APPEND report "  ${source} includes ${fault} (through ${file})\n")
                endif()
            elseif (NOT angled)
                resolve ("${include}" "${file}" resolved)
                if (resolved)
                    list (APPEND queue "${resolved}")
                endif()
            endif()
        endforeach()
    endwhile()
endforeach()
list (REMOVE_DUPLICATES found)

if (DEFINED EXPECTED AND NOT EXPECTED STREQUAL "")
    list (SORT found)
    list (SORT EXPECTED)
    if (NOT found STREQUAL EXPECTED)
        message (FATAL_ERROR "The include check found\n  ${found}\nwhere it should have found\n  ${EXPECTED}\n${report}")
    endif()
    message (STATUS "The include check found every planted fault:\n${report}")
elseif (found)
    message (FATAL_ERROR "Engine and batch-tool code includes window code (engine code may include only "
        "its own headers and the JUCE modules ${ALLOWED_MODULES}):\n${report}")
else()
    list (LENGTH SOURCES count)
    message (STATUS "${count} engine and batch-tool sources include no window header and no GUI module")
endif()
