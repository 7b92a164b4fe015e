tm_add_module(losses.heatmap SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp TORCH)
