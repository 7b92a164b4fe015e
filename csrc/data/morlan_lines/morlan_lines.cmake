tm_add_module(data.morlan_lines
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/files.cpp
          ${CMAKE_CURRENT_LIST_DIR}/queries.cpp
          ${CMAKE_CURRENT_LIST_DIR}/validate.cpp
  CORES json geometry
  LIBS hostjson)
