# Included after project() for the guest's static build: static libraries only, so that the
# binary runs in an initramfs that holds nothing but busybox.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static")
