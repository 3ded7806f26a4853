// The two web addresses the wizard opens in the system browser.

/** NVIDIA's driver download page, opened from the driver warning and shown as its label. */
export const NVIDIA_DRIVER_URL = "https://www.nvidia.com/Download/index.aspx";

/**
 * The product's web site, opened from the no-GPU notice. It is the site that
 * serves the update manifest (the updater's endpoint in the native
 * configuration), so both name one host.
 */
export const PRODUCT_SITE_URL = "https://tolvanger.app/";
