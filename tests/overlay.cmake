# Tests of the status overlay: drawing primitives, the two layouts and the driver.
korvanta_add_test(drawing_test drawing_test.cpp overlay_image_support.cpp)
korvanta_add_test(bars_layout_test bars_layout_test.cpp overlay_image_support.cpp)
korvanta_add_test(circles_layout_test circles_layout_test.cpp overlay_image_support.cpp)
korvanta_add_test(overlay_driver_test overlay_driver_test.cpp overlay_image_support.cpp TIMEOUT 60)
korvanta_add_test(drawing_png_test drawing_png_test.cpp overlay_image_support.cpp)
korvanta_add_test(overlay_process_test overlay_process_test.cpp overlay_image_support.cpp TIMEOUT 60)
korvanta_use_listener(overlay_process_test)
