tm_add_module(evaluation.rastereval
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rastereval/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rastereval/raster.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rastereval/accumulator.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rastereval/summary.cpp
  CORES raster
  OPENCV)
