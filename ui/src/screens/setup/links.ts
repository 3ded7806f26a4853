/** NVIDIA's driver download page, opened from the driver warning. */
export const NVIDIA_DRIVER_URL = "https://www.nvidia.com/Download/index.aspx";
/** The product's web site, opened from the no-GPU notice. */
export const PRODUCT_SITE_URL = "https://tolvanger.app";
