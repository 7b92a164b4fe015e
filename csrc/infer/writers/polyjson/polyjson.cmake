tm_add_module(infer.writers.polyjson
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
          ${CMAKE_CURRENT_LIST_DIR}/text.cpp
          ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
          ${CMAKE_CURRENT_LIST_DIR}/claims.cpp
  CORES json
  LIBS hostjson)
