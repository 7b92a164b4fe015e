tm_add_module(geometry SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp CORES geometry)
