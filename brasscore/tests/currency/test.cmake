# The amounts in words are read from the compiled Russian translation.
if(TARGET brasscore_translations)
  add_dependencies(${TEST_TARGET} brasscore_translations)
endif()
