# Helpers that declare the internal libraries and the extension modules.

# tm_add_core(topic dir): static library tm_core_<topic> from every .cpp under dir.
# Cores are plain C++ (no Python); they are compiled only when a module links them.
function(tm_add_core topic dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_library(tm_core_${topic} STATIC EXCLUDE_FROM_ALL ${srcs})
  target_include_directories(tm_core_${topic} PUBLIC "${CMAKE_SOURCE_DIR}/csrc")
  set(TM_CORE_DEPS_${topic} "" CACHE INTERNAL "")
endfunction()

# Torch, OpenCV and JSON are found once, the first time a module asks for them.
macro(tm_need_torch)
  if(NOT TARGET torch)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import torch, os; print(os.path.dirname(torch.__file__))"
                    OUTPUT_VARIABLE TM_TORCH_PY_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_package(Torch REQUIRED)
    find_library(TORCH_PYTHON_LIBRARY torch_python PATHS "${TM_TORCH_PY_DIR}/lib" /usr/lib/x86_64-linux-gnu REQUIRED)
    # find_package sets these in the calling function's scope only; later modules need them too.
    set(TM_TORCH_LIBRARIES "${TORCH_LIBRARIES}" CACHE INTERNAL "")
    set(TM_TORCH_INCLUDE_DIRS "${TORCH_INCLUDE_DIRS}" CACHE INTERNAL "")
  endif()
endmacro()
macro(tm_need_opencv)
  if(NOT OpenCV_FOUND)
    find_package(OpenCV REQUIRED COMPONENTS core imgproc)
  endif()
endmacro()

# tm_add_module(<dotted.name> SOURCES ... [CORES topic...] [LIBS lib...] [TORCH] [OPENMP] [OPENCV])
# builds tavrel_morlan/<dotted/path>.<ext> from its sources, linked with the host layer. LIBS
# names internal libraries beside the cores (`hostjson` links tm_hostjson). OPENMP compiles the
# module's own at::parallel_for loops for torch's OpenMP pool (without it they run serially).
function(tm_add_module dotted)
  cmake_parse_arguments(M "TORCH;OPENMP;OPENCV" "" "SOURCES;CORES;LIBS" ${ARGN})
  if(TM_MODULES AND NOT dotted IN_LIST TM_MODULES)
    return()
  endif()
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" subdir "${parts}")
  string(REPLACE "." "_" target "tm_${dotted}")
  pybind11_add_module(${target} MODULE NO_EXTRAS ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${TM_PACKAGE_DIR}/${subdir}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/csrc")
  target_compile_definitions(${target} PRIVATE TM_MODULE_NAME=${leaf})
  foreach(core IN LISTS M_CORES)
    target_link_libraries(${target} PRIVATE tm_core_${core})
  endforeach()
  foreach(lib IN LISTS M_LIBS)
    target_link_libraries(${target} PRIVATE tm_${lib})
  endforeach()
  target_link_libraries(${target} PRIVATE tm_host)
  if(M_TORCH)
    tm_need_torch()
    target_link_libraries(${target} PRIVATE ${TM_TORCH_LIBRARIES} ${TORCH_PYTHON_LIBRARY})
    target_include_directories(${target} PRIVATE ${TM_TORCH_INCLUDE_DIRS})
    target_compile_definitions(${target} PRIVATE TORCH_EXTENSION_NAME=${leaf} TORCH_API_INCLUDE_EXTENSION_H)
  endif()
  if(M_OPENMP)
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  endif()
  if(M_OPENCV)
    tm_need_opencv()
    target_link_libraries(${target} PRIVATE ${OpenCV_LIBS})
    target_include_directories(${target} PRIVATE ${OpenCV_INCLUDE_DIRS})
  endif()
endfunction()
