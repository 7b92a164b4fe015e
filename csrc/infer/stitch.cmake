tm_add_module(infer.stitch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stitch_module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stitch_geometry.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stitch_records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stitch_inputs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stitch_results.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stitch_helpers.cpp
  CORES stitch geometry)
