// The model browser's cache: the catalog, verdicts, downloads, library keys and choices it showed last.
import type { CatalogEntry, DownloadRecord, FitVerdict } from '../../api/types';

export interface CatalogMeta {
  source: string;
  verified?: string | null;
}

/** The page's last data, kept in memory while the interface is loaded so a reopened page is filled at once. */
export const browserCache = {
  catalog: [] as CatalogEntry[],
  catMeta: { source: '' } as CatalogMeta,
  revision: 0,
  verdicts: [] as FitVerdict[],
  downloads: [] as DownloadRecord[],
  installed: new Set<string>(),
  ctx: 4096,
  kv: false,
};
