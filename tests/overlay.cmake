# Tests of the status overlay: drawing primitives, the two layouts and the driver.
korvanta_add_test(drawing_test drawing_test.cpp overlay_image_support.cpp)
