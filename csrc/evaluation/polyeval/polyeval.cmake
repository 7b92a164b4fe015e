tm_add_module(evaluation.polyeval
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/numeric.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evaluator.cpp
          ${CMAKE_CURRENT_LIST_DIR}/summary.cpp
  CORES eval geometry)
