tm_add_module(evaluation.rastereval
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/raster.cpp
          ${CMAKE_CURRENT_LIST_DIR}/accumulator.cpp
          ${CMAKE_CURRENT_LIST_DIR}/summary.cpp
  CORES raster
  OPENCV)
