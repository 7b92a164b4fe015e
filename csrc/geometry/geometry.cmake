tm_add_module(geometry SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_module.cpp CORES geometry)
