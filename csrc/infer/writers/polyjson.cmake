tm_add_module(infer.writers.polyjson
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/polyjson_module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyjson_paths.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyjson_text.cpp
          ${CMAKE_SOURCE_DIR}/csrc/data/morlan_lines_pyjson.cpp
  CORES json)
