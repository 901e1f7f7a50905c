# cmake -DKP_MAP=file.map -DKP_PREFIX=/build/tree/ -P RelativeMap.cmake
# Rewrites the linker's map so that it names files in the build tree relative to it.
file(READ "${KP_MAP}" kp_map)
string(REPLACE "${KP_PREFIX}" "" kp_map "${kp_map}")
file(WRITE "${KP_MAP}" "${kp_map}")
