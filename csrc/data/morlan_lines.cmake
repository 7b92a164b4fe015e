tm_add_module(data.morlan_lines
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_files.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_queries.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_validate.cpp
          ${CMAKE_CURRENT_LIST_DIR}/morlan_lines_pyjson.cpp
  CORES json geometry)
