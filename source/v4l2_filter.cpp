// Capture device workaround: the process's ioctl, which trims one device's format list.
