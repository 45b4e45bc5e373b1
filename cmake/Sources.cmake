# Which file builds into which library. The engine (engine/ and the non-view files of
# preflight/) uses no GUI types, so the batch tool and the engine tests link it alone.
# Every MainComponent:: part builds with the app code, whatever folder its file sits in.
set (PLEXA_APP_PARTS
    engine/ScanThread.cpp
    preflight/FolderScanThread.cpp
    preflight/DropZoneComponent.cpp
    preflight/RichTerminal.cpp)

file (GLOB PLEXA_ENGINE_SOURCES CONFIGURE_DEPENDS engine/*.cpp preflight/*.cpp app/ProcessingSettings.cpp)
foreach (part IN LISTS PLEXA_APP_PARTS)
    list (REMOVE_ITEM PLEXA_ENGINE_SOURCES "${CMAKE_SOURCE_DIR}/${part}")
endforeach()

add_library (plexa_engine STATIC ${PLEXA_ENGINE_SOURCES})
target_include_directories (plexa_engine PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_engine PUBLIC plexa_juce PRIVATE plexa_warnings)

file (GLOB PLEXA_UI_SOURCES CONFIGURE_DEPENDS ui/*.cpp)
add_library (plexa_ui STATIC ${PLEXA_UI_SOURCES})
target_include_directories (plexa_ui PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_ui PUBLIC plexa_juce plexa_assets PRIVATE plexa_warnings)

file (GLOB PLEXA_APP_SOURCES CONFIGURE_DEPENDS app/*.cpp)
list (REMOVE_ITEM PLEXA_APP_SOURCES "${CMAKE_SOURCE_DIR}/app/Main.cpp" "${CMAKE_SOURCE_DIR}/app/ProcessingSettings.cpp")
foreach (part IN LISTS PLEXA_APP_PARTS)
    if (EXISTS "${CMAKE_SOURCE_DIR}/${part}")
        list (APPEND PLEXA_APP_SOURCES "${CMAKE_SOURCE_DIR}/${part}")
    endif()
endforeach()
add_library (plexa_app STATIC ${PLEXA_APP_SOURCES})
target_include_directories (plexa_app PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_app PUBLIC plexa_engine plexa_ui plexa_assets PRIVATE plexa_warnings)

juce_add_gui_app (Plexa
    PRODUCT_NAME "Plexa"
    COMPANY_NAME "Orvane"
    VERSION 1.5.4)
target_sources (Plexa PRIVATE app/Main.cpp)
target_link_libraries (Plexa PRIVATE plexa_app plexa_warnings)

# The batch tool: its option parsing and output formatting are a library so the tests can use them.
file (GLOB PLEXA_BATCH_SOURCES CONFIGURE_DEPENDS tools/batch/*.cpp)
list (REMOVE_ITEM PLEXA_BATCH_SOURCES "${CMAKE_SOURCE_DIR}/tools/batch/BatchMain.cpp")
add_library (plexa_batch_core STATIC ${PLEXA_BATCH_SOURCES})
target_include_directories (plexa_batch_core PUBLIC "${CMAKE_SOURCE_DIR}/tools")
target_link_libraries (plexa_batch_core PUBLIC plexa_engine PRIVATE plexa_warnings)

add_executable (plexa-batch tools/batch/BatchMain.cpp)
target_link_libraries (plexa-batch PRIVATE plexa_batch_core plexa_warnings)
