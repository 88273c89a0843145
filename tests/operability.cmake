# Operability: bad input refused with a line, every ending names its cause, nothing hangs silently.
korvanta_add_test(operability_test operability_test.cpp overlay_image_support.cpp TIMEOUT 180)
korvanta_use_listener(operability_test)

# Overlay configuration input: files that are not regular files, labels with invalid UTF-8.
korvanta_add_test(overlay_config_input_test overlay_config_input_test.cpp overlay_image_support.cpp TIMEOUT 60)
