tm_add_module(losses.criterion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config.cpp
          ${CMAKE_CURRENT_LIST_DIR}/layers.cpp
  TORCH)
