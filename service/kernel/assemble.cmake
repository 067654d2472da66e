cmake_policy(VERSION 3.25)
# cmake -DLOADER=loader.js -DKERNEL=kernel.js -DOUTPUT=dashboard.js -P assemble.cmake
# Puts the kernel's JavaScript build (wasm2js output: the data segments'
# decoder, a function asmFunc, then ES module exports) into the loader in
# place of its marker. The exports are left out: the loader calls asmFunc
# itself.
file(READ ${LOADER} loader)
file(READ ${KERNEL} kernel)
string(FIND "${kernel}" "var retasmFunc" tail)
string(FIND "${kernel}" "function asmFunc(" head)
if(tail EQUAL -1 OR head EQUAL -1 OR head GREATER tail)
  message(FATAL_ERROR "${KERNEL} does not look like wasm2js output")
endif()
string(FIND "${loader}" "/* KERNEL BUILD */" marker)
if(marker EQUAL -1)
  message(FATAL_ERROR "${LOADER} has no /* KERNEL BUILD */ marker")
endif()
string(SUBSTRING "${kernel}" 0 ${tail} body)
string(REPLACE "/* KERNEL BUILD */" "${body}" result "${loader}")
file(WRITE ${OUTPUT}.tmp "${result}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
